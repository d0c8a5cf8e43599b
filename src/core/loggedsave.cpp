#include "loggedsave.h"

#include "activitylog.h"
#include "textio.h"

#include <QDir>
#include <QSaveFile>
#include <QString>

namespace {

QString refusal;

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
    const bool saved = refusal.isEmpty() ? WriteWholeFile(file, text, &reason) : false;
    if (!refusal.isEmpty())
        reason = refusal.toLocal8Bit();
    log << (saved ? "Successfully saved " : "Failed to save ") << name << ".\n";
    if (!reason.isEmpty())
        log << reason << "\n";
    log << Flush;
    log << "\n" << Flush;
    if (!saved && problem) {
        // The reason names the file; the save file's own error does not.
        *problem = !reason.isEmpty() ? QString::fromLocal8Bit(reason)
                                     : QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString();
    }
    return saved;
}
