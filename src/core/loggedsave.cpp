#include "loggedsave.h"

#include "activitylog.h"
#include "textio.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QString>

namespace {

QString refusal;

// A regular file with bytes in it, the name itself (a link is never saved
// over, so there is nothing of it to keep).
bool HoldsBytes(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.size() > 0;
}

QHash<QString, UnreadFile>& UnreadFiles()
{
    static QHash<QString, UnreadFile> files;
    return files;
}

// Before the first save over a file that was not read whole: keeps its bytes
// beside it. False, with reason set, when they could not be kept.
bool KeepIfNotReadWhole(const QString& path, LogEvent& log, QByteArray& reason)
{
    const auto found = UnreadFiles().find(path);
    if (found == UnreadFiles().end() || !found->keptAs.isEmpty())
        return true;
    // Nothing to keep: an empty file, one removed since it was read, or
    // something other than a regular file (which the save refuses anyway).
    if (!HoldsBytes(path)) {
        UnreadFiles().erase(found);
        return true;
    }
    QByteArray why;
    const QString kept = KeepBeside(path, &why);
    if (kept.isEmpty()) {
        reason
            = path.toLocal8Bit() + " was not read whole and its bytes cannot be kept, so it is not saved over: " + why;
        return false;
    }
    found->keptAs = kept;
    log << path << " was not read whole: its bytes are kept as " << kept << ".\n" << Flush;
    return true;
}

} // namespace

void RefuseDataFileSaves(const QString& reason)
{
    refusal = reason;
}

QString DataFileSavesRefused()
{
    return refusal;
}

bool SaveWholeFileLogged(const QString& path, const QByteArray& text, const char* name, SaveLogStart start,
                         QString* problem)
{
    LogEvent log;
    if (start == SaveLogStart::Timestamped)
        log.Timestamp();
    log << "Saving " << name << "...\n" << Flush;
    QByteArray reason;
    // A read-only copy writes nothing at all, not even a kept copy.
    if (!refusal.isEmpty())
        reason = refusal.toLocal8Bit();
    const bool saved
        = refusal.isEmpty() && KeepIfNotReadWhole(path, log, reason) && WriteWholeFile(path, text, &reason);
    log << (saved ? "Successfully saved " : "Failed to save ") << name << ".\n";
    if (!reason.isEmpty())
        log << reason << "\n";
    log << Flush;
    log << "\n" << Flush;
    if (!saved && problem)
        *problem = QString::fromLocal8Bit(reason);
    return saved;
}

void MarkNotReadWhole(const QString& path, const QByteArray& why)
{
    // A FIFO, a device or a link is never saved over, and an empty file
    // holds nothing to lose.
    if (!HoldsBytes(path)) {
        MarkReadWhole(path);
        return;
    }
    UnreadFile& file = UnreadFiles()[path];
    file.why = why;
    file.keptAs.clear();
}

void MarkReadWhole(const QString& path)
{
    UnreadFiles().remove(path);
}

const UnreadFile* FindUnreadFile(const QString& path)
{
    const auto found = UnreadFiles().constFind(path);
    return found == UnreadFiles().constEnd() ? nullptr : &*found;
}
