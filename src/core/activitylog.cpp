#include "activitylog.h"

#include "textio.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The log's lock is recursive so that a helper that writes a whole event
// (LogMonitor, say) can be called while the caller already holds an event.
std::recursive_mutex logLock;
std::unique_ptr<QFile> logFile;
QString logPath; // a QFile opened from a descriptor forgets its name
qint64 logLimit = defaultActivityLogLimit;

// Text written and not flushed yet. Outside an entry it is one buffer for
// all threads: it reaches the file with the next flush by any writer. Inside
// an entry (LogEntry) it is the thread's own, so that another thread's flush
// never carries it into the file.
QByteArray pending;
struct ThreadLog
{
    QByteArray pending;
    int entries = 0; // LogEntry scopes open on the thread
};
thread_local ThreadLog threadLog;
// The thread whose entry has text in the file and is not ended yet (none:
// a default id). What other threads flush meanwhile waits in held, and
// follows the entry.
std::thread::id entryThread;
QByteArray held;

void Append(const char* data, qsizetype size)
{
    (threadLog.entries > 0 ? threadLog.pending : pending).append(data, size);
}

// "Log.txt" -> "Log.old.txt", in the same folder.
QString OldLogPath(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().filePath(info.completeBaseName() + ".old." + info.suffix());
}

// Moves the full log aside and opens a new one in its place. When the move
// fails the log says so once and takes nothing more: a log that keeps growing
// could fill the disk (two keepers fighting over a ramp log every poll).
void StartNewLog()
{
    const QString& path = logPath;
    const QString oldPath = OldLogPath(path);
    const QByteArray limitText = SizeText(logLimit);
    const QByteArray now = "[" + LogTimestampText() + "]";
    logFile->close();
#ifdef Q_OS_UNIX
    // The name moves, never what a link names, over whatever was
    // Log.old.txt; QFile::rename would copy through a link when a rename
    // fails.
    const bool moved = ::rename(QFile::encodeName(path).constData(), QFile::encodeName(oldPath).constData()) == 0;
#else
    QFile::remove(oldPath);
    const bool moved = QFile::rename(path, oldPath);
#endif
    if (moved) {
        logFile = std::make_unique<QFile>(path);
        if (OpenDataFile(*logFile, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, nullptr)) {
            logFile->write(activityLogSeparator);
            logFile->write(now + "The log reached its limit of " + limitText + "; the earlier entries were moved to "
                           + QFileInfo(oldPath).fileName().toLocal8Bit() + ".\n\n");
        }
        return;
    }
    if (OpenDataFile(*logFile, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, nullptr)) {
        logFile->write(now + "The log reached its limit of " + limitText + " and could not be moved to "
                       + QFileInfo(oldPath).fileName().toLocal8Bit() + "; nothing more is logged.\n");
        logFile->close();
    }
}

void WriteToFile(const QByteArray& text)
{
    if (!logFile || !logFile->isOpen() || text.isEmpty())
        return;
    const qint64 size = logFile->size();
    if (size > 0 && size + text.size() > logLimit)
        StartNewLog();
    if (logFile->isOpen()) {
        logFile->write(text);
        logFile->flush();
    }
}

bool AnotherEntryOpen()
{
    return entryThread != std::thread::id() && entryThread != std::this_thread::get_id();
}

// Under the lock, as all below.
void FlushPending()
{
    if (threadLog.entries == 0) {
        if (AnotherEntryOpen())
            held += pending;
        else
            WriteToFile(pending);
        pending.clear();
        return;
    }
    // An entry waits whole in the thread's buffer while another one is open.
    if (threadLog.pending.isEmpty() || AnotherEntryOpen())
        return;
    if (entryThread == std::thread::id()) {
        WriteToFile(pending); // written before the entry began
        pending.clear();
        entryThread = std::this_thread::get_id();
    }
    WriteToFile(threadLog.pending);
    threadLog.pending.clear();
}

// The entry of this thread is complete: in the file, then what waited for
// it; or, while another entry is open, whole after that one.
void EndEntry()
{
    if (AnotherEntryOpen()) {
        held += threadLog.pending;
        threadLog.pending.clear();
        return;
    }
    FlushPending();
    entryThread = std::thread::id();
    WriteToFile(held);
    held.clear();
}

// Everything written, whoever wrote it.
void FlushAll()
{
    WriteToFile(threadLog.pending);
    threadLog.pending.clear();
    entryThread = std::thread::id();
    WriteToFile(held);
    held.clear();
    WriteToFile(pending);
    pending.clear();
}

// At the program's end, text still waiting for an entry that never ended (a
// thread stuck in a display call) is written all the same. Destroyed before
// the log file.
struct HeldAtExit
{
    ~HeldAtExit()
    {
        std::lock_guard<std::recursive_mutex> lock(logLock);
        WriteToFile(held);
        held.clear();
    }
} heldAtExit;

} // namespace

bool OpenActivityLog(const QString& path, QByteArray* reason)
{
    std::lock_guard<std::recursive_mutex> lock(logLock);
    if (logFile)
        FlushAll(); // into the file it was written for
    logFile = std::make_unique<QFile>(path);
    logPath = path;
    return OpenDataFile(*logFile, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, reason);
}

void SetActivityLogLimit(qint64 bytes)
{
    std::lock_guard<std::recursive_mutex> lock(logLock);
    logLimit = bytes;
}

void CloseActivityLog()
{
    std::lock_guard<std::recursive_mutex> lock(logLock);
    FlushAll();
    logFile.reset();
}

QByteArray LogTimestampText()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[80];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d.%X", &local);
    return QByteArray(buffer, static_cast<qsizetype>(n));
}

LogEvent::LogEvent()
{
    logLock.lock();
}

LogEvent::~LogEvent()
{
    logLock.unlock();
}

LogEvent& LogEvent::Timestamp()
{
    const QByteArray text = LogTimestampText();
    Append("[", 1);
    Append(text.constData(), text.size());
    Append("]", 1);
    return *this;
}

LogEvent& LogEvent::operator<<(const char* text)
{
    Append(text, static_cast<qsizetype>(std::strlen(text)));
    return *this;
}

LogEvent& LogEvent::operator<<(const QByteArray& text)
{
    Append(text.constData(), text.size());
    return *this;
}

LogEvent& LogEvent::operator<<(const QString& text)
{
    return *this << PathBytes(text); // a path read from a file is logged as its bytes
}

LogEvent& LogEvent::operator<<(char c)
{
    Append(&c, 1);
    return *this;
}

LogEvent& LogEvent::operator<<(int value)
{
    return *this << static_cast<long long>(value);
}

LogEvent& LogEvent::operator<<(unsigned value)
{
    return *this << static_cast<unsigned long long>(value);
}

LogEvent& LogEvent::operator<<(long long value)
{
    return *this << QByteArray::number(value);
}

LogEvent& LogEvent::operator<<(unsigned long long value)
{
    return *this << QByteArray::number(value);
}

LogEvent& LogEvent::operator<<(LogHandle handle)
{
    char buffer[32];
    int n = std::snprintf(buffer, sizeof buffer, "0x%llx",
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle.handle)));
    Append(buffer, n);
    return *this;
}

LogEvent& LogEvent::operator<<(LogEolTag)
{
    Append("\n", 1);
    FlushPending();
    return *this;
}

LogEvent& LogEvent::operator<<(LogFlushTag)
{
    FlushPending();
    return *this;
}

LogEntry::LogEntry()
{
    ++threadLog.entries;
}

LogEntry::~LogEntry()
{
    std::lock_guard<std::recursive_mutex> lock(logLock);
    if (threadLog.entries == 1)
        EndEntry();
    --threadLog.entries;
}
