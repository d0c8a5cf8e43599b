/*
 * Each fill resets one of the tree's cursors, then appends the item text of every node its Next
 * call reaches, in the tree's order.
 */
#include "listfill.h"

#include "tree/tree.h"

#include <QListWidget>

void FillMonitorList(Tree& tree, QListWidget& widget)
{
    tree.ResetCursor();
    while (tree.NextMonitor())
        widget.addItem(tree.MonitorItemText());
}

void FillResolutionList(Tree& tree, QListWidget& widget)
{
    tree.ResetResolutionCursor();
    while (tree.NextResolution())
        widget.addItem(tree.ResolutionItemText());
}

void FillModeList(Tree& tree, QListWidget& widget)
{
    tree.ResetModeCursor();
    while (tree.NextMode())
        widget.addItem(tree.ModeItemText());
}
