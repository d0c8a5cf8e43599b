#pragma once

#include <QByteArray>

class QString;

// How the first line of a logged save starts.
enum class SaveLogStart
{
    Plain,
    Timestamped
};

// Saves a data file the way every save of Tree.txt and Settings.txt shows in
// the log: "Saving <name>...", the whole-file write (WriteWholeFile: the old
// file stays whole on any failure), then "Successfully saved <name>." or
// "Failed to save <name>." followed by the reason when there is one, and a
// blank line. Each step reaches the file as it happens, so a save that hangs
// or kills the process still shows where it got to. True when saved; else
// problem (when given) names the file and why, for the user.
bool SaveWholeFileLogged(const QString& path, const QByteArray& text, const char* name, SaveLogStart start,
                         QString* problem = nullptr);

// From now on every logged save is refused: the file is left as it is, the
// log shows the save failing with reason, and problem carries reason. For a
// copy of the program that may not write its data folder (another copy is
// its writer).
void RefuseDataFileSaves(const QString& reason);
// The reason given, or empty while saves go ahead.
QString DataFileSavesRefused();
