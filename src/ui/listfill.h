#pragma once

class QListWidget;
class Tree;

// The main window's list fills: one item per node of the list, appended to
// what the widget holds, with the node's item text. They walk the tree's own
// cursor, which ends on the last node of the list (its sentinel when empty).

// Every monitor of the tree.
void FillMonitorList(Tree& tree, QListWidget& widget);
// Every resolution of the current monitor.
void FillResolutionList(Tree& tree, QListWidget& widget);
// Every mode of the current resolution.
void FillModeList(Tree& tree, QListWidget& widget);
