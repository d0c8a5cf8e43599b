#pragma once

// How the window and the tray icon show what is kept (loop/keptstatus.h):
// the status line, the tray icon's tip, and the marks on the lists' items.

#include "loop/keptstatus.h"

#include <QString>

class QListWidget;
struct Monitor;
struct Resolution;

// "Keeping the ramps loaded" or "Stopped: the ramps are not kept".
QString KeptText(const KeptStatus& status);
// Each attached monitor's connector and the association in force, short:
// "DP-1: RED · HDMI-1: dell.icc (failed to load)"; "No monitor attached".
// A profile is named by its file; a state is added where the ramp is not in
// place as the association asks.
QString MonitorsText(const KeptStatus& status);
// One line per attached monitor with everything: connector, monitor, mode,
// the association's whole path, the state.
QString StatusDetails(const KeptStatus& status);

// The marks, set on the items a fill made (one per node, in the tree's
// order). An item whose node holds an association is bold; an attached
// monitor, the resolution it runs at and the mode it runs in carry a green
// dot. Each item's tip and accessible name say both in words.
void MarkMonitorItems(QListWidget& list, const Monitor* firstMonitor, const KeptStatus& status);
void MarkResolutionItems(QListWidget& list, const Monitor& monitor, const KeptStatus& status);
void MarkModeItems(QListWidget& list, const Monitor& monitor, const Resolution& resolution, const KeptStatus& status);

// How a question about losing associations counts them: "its association",
// "its 3 associations" (possessive "its" or "their").
QString AssociationsPhrase(int count, const char* possessive = "its");
