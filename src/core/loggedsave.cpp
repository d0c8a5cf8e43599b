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
    KeepNotes notes;
    const QString kept = KeepBesideOnce(path, &why, &notes);
    if (kept.isEmpty()) {
        reason = PathBytes(path) + " was not read whole and its bytes cannot be kept, so it is not saved over: " + why;
        return false;
    }
    found->keptAs = kept;
    log << path << " was not read whole: its bytes are " << (notes.earlier ? "already kept as " : "kept as ") << kept
        << ".\n";
    LogRemovedCopies(log, path, notes.removed);
    log << Flush;
    return true;
}

} // namespace

void LogRemovedCopies(LogEvent& log, const QString& path, const QStringList& removed)
{
    for (const QString& copy : removed)
        log << "Removed the oldest kept copy " << copy << ": at most " << maxKeptCopies << " copies of "
            << QFileInfo(path).fileName() << " are kept, " << SizeText(maxKeptBytes) << " in all.\n";
}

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

QString UnreadFileNotice(const QString& path)
{
    const UnreadFile* unread = FindUnreadFile(path);
    if (!unread)
        return QString();
    const QString name = QFileInfo(path).fileName();
    const QString why = PathText(unread->why);
    if (unread->keptAs.isEmpty())
        return QStringLiteral("%1 was not read whole: %2 Before the first save over it, your file is kept beside "
                              "it.")
            .arg(name, why);
    return QStringLiteral("%1 was not read whole: %2 Your file is kept as %3.")
        .arg(name, why, QDir::toNativeSeparators(unread->keptAs));
}
