#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class LogEvent;

// How the first line of a logged save starts.
enum class SaveLogStart
{
    Plain,
    Timestamped
};

// Saves a data file the way every save of Tree.txt and Settings.txt shows in
// the log: "Saving <name>...", the whole-file write (WriteWholeFile: the old
// file stays whole on any failure), then "Successfully saved <name>." or
// "Failed to save <name>." followed by why (the file and what went wrong), and a
// blank line. Each step reaches the file as it happens, so a save that hangs
// or kills the process still shows where it got to. True when saved; else
// problem (when given) names the file and why, for the user.
//
// A file marked as not read whole (below) is kept first (KeepBeside) and the
// log names the copy; when it cannot be kept, it is not saved over and the
// save fails with the reason.
bool SaveWholeFileLogged(const QString& path, const QByteArray& text, const char* name, SaveLogStart start,
                         QString* problem = nullptr);

// One line per kept copy of path that KeepBeside removed to stay within
// its bounds.
void LogRemovedCopies(LogEvent& log, const QString& path, const QStringList& removed);

// From now on every logged save is refused: the file is left as it is, the
// log shows the save failing with reason, and problem carries reason. For a
// copy of the program that may not write its data folder (another copy is
// its writer).
void RefuseDataFileSaves(const QString& reason);
// The reason given, or empty while saves go ahead.
QString DataFileSavesRefused();

// Data files the program could not read whole: refused (too large, not a
// format it reads, unreadable) or read only in part. What it did not read is
// still the user's, so the first save over such a file keeps its bytes
// beside it. GUI thread only.
struct UnreadFile
{
    QByteArray why; // what was wrong, for the log and the window
    QString keptAs; // where its bytes are kept; empty until the first save
};
// The reader of path did not read it whole; why says what was wrong. Only a
// regular file with bytes in it is marked: nothing else has bytes to keep.
void MarkNotReadWhole(const QString& path, const QByteArray& why);
// The reader of path read it whole: nothing of it needs keeping.
void MarkReadWhole(const QString& path);
// What is known of path: null when it was read whole or never read.
const UnreadFile* FindUnreadFile(const QString& path);
// For the window: why path was not read whole, and where its bytes are kept
// (or that they will be before the first save). Empty when it was read whole.
QString UnreadFileNotice(const QString& path);
