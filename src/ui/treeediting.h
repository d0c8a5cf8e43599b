#pragma once

#include "tree/tree.h"

struct LiveDisplayEntry;

// What the tree editing commands of the buttons and of the context menus
// share.

// A delete's last steps: the node goes, the success line (left for the save
// to flush) and the save.
void RemoveAndSave(void (Tree::*remove)(), const char* done);

bool HasProfileName(const LiveDisplayEntry& entry);

// The entry runs a mode of the current resolution's size.
bool RunsCurrentSize(const LiveDisplayEntry& entry);
