#pragma once

#include "tree/tree.h"

struct LiveDisplayEntry;

// What the tree editing commands of the buttons and of the context menus
// share.

bool HasProfileName(const LiveDisplayEntry& entry);

// The entry runs a mode of the current resolution's size.
bool RunsCurrentSize(const LiveDisplayEntry& entry);
