#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The activity log: Log.txt in the data folder, opened once at start-up in
// append mode and never closed. Both the GUI thread and the loop thread write
// to it; an event (from its timestamp to its flush) is written while holding
// the log's lock so that the two threads' events never interleave. An entry
// made of several events, apart by calls that must not hold the lock, is
// kept whole by a LogEntry.
//
// Usage:
//     {
//         LogEvent log;
//         log.Timestamp() << "Current monitor:\n" << deviceId << Eol;
//         log << "Created hDC: " << LogHandle(hdc) << "\n" << Flush;
//     }
//
// Text is buffered until a flush; text written without a flush reaches the
// file with the next flush by any writer (inside a LogEntry: by the same
// thread). Nothing is written to disk when the log was never opened (or could
// not be opened): writes are then lost.

struct LogEolTag { };
struct LogFlushTag { };
inline constexpr LogEolTag Eol{};     // writes "\n" and flushes
inline constexpr LogFlushTag Flush{}; // pushes everything written so far to the file

// A device-context handle, written as a pointer ("0x…").
struct LogHandle
{
    const void* handle;
    explicit LogHandle(const void* h) : handle(h) { }
};

// Begins a run in a Log.txt that already held text, and a new Log.txt after
// the old one was moved aside.
inline constexpr char activityLogSeparator[]
    = "\n\n---------------------------------------------------------------\n\n\n";

// Opens (creates, mode 0600) the log file for appending, as a data file
// (OpenDataFile: never through a symbolic link, never another user's file).
// Returns true when the file was opened; on failure every later write is
// silently dropped, and reason says why when the path names something other
// than a regular file of this user's.
bool OpenActivityLog(const QString& path, QByteArray* reason = nullptr);
// The size the log may reach: a flush that would take it past the limit first
// moves it to Log.old.txt beside it (replacing the one before) and starts a
// new Log.txt with the separator and a line saying so.
inline constexpr qint64 defaultActivityLogLimit = 16 * 1024 * 1024;
void SetActivityLogLimit(qint64 bytes); // tests use a small one
// Closes the log file (tests only; the program keeps it open to the end).
void CloseActivityLog();

// Holds the log's lock for its whole lifetime. Not copyable. Do not hold a
// LogEvent while taking treeLock, and never take a LogEvent while holding it.
class LogEvent
{
public:
    LogEvent();
    ~LogEvent();
    LogEvent(const LogEvent&) = delete;
    LogEvent& operator=(const LogEvent&) = delete;

    // "[" + local time as "%Y-%m-%d.%X" + "]"; no line end, no flush.
    LogEvent& Timestamp();

    LogEvent& operator<<(const char* text);
    LogEvent& operator<<(const QByteArray& text);
    LogEvent& operator<<(const QString& text);
    LogEvent& operator<<(char c);
    LogEvent& operator<<(int value);
    LogEvent& operator<<(unsigned value);
    LogEvent& operator<<(long long value);
    LogEvent& operator<<(unsigned long long value);
    LogEvent& operator<<(long value) { return *this << static_cast<long long>(value); }
    LogEvent& operator<<(unsigned long value) { return *this << static_cast<unsigned long long>(value); }
    LogEvent& operator<<(LogHandle handle);
    LogEvent& operator<<(LogEolTag);
    LogEvent& operator<<(LogFlushTag);
};

// Keeps the events this thread writes while it lives together in the file,
// without holding the log's lock in between: the events of a poll may be
// apart by display calls, whose backends log under locks of their own. Text
// another thread flushes meanwhile waits and follows the entry (the writer
// is not held up). Nests. Like a LogEvent, it is not ended while treeLock is
// held.
class LogEntry
{
public:
    LogEntry();
    ~LogEntry();
    LogEntry(const LogEntry&) = delete;
    LogEntry& operator=(const LogEntry&) = delete;
};

// The timestamp text itself, without brackets ("2026-12-16.05:55:07").
QByteArray LogTimestampText();
