#include "loggedsave.h"

#include "activitylog.h"
#include "textio.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QString>

namespace {

QString refusal;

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
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0) {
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
    QSaveFile file(path);
    QByteArray reason;
    // A read-only copy writes nothing at all, not even a kept copy.
    if (!refusal.isEmpty())
        reason = refusal.toLocal8Bit();
    const bool saved
        = refusal.isEmpty() && KeepIfNotReadWhole(path, log, reason) && WriteWholeFile(file, text, &reason);
    // The reason names the file; the save file's own error does not.
    if (!saved && reason.isEmpty())
        reason = (QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString()).toLocal8Bit();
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
    // A FIFO or a device is never saved over, and an empty file holds
    // nothing to lose.
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0) {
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
