// KWinDisplay's record of the outputs' own colour settings on disk
// (kwinrecords.h): read once, at the first need, and written before each
// change it has to cover. The file is replaced whole (QSaveFile), so a kill
// leaves the old record or the new one, never half of one. Only the copy of
// the program that writes the data folder keeps it: a read-only copy reads
// and writes none, as it saves no other file there.

#include "kwininternal.h"

#include "core/loggedsave.h"
#include "core/textio.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

using namespace kwin;

// The record writes KWin's sources as their numbers.
static_assert(KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_SRGB == 0 && KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_ICC == 1
                  && KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_EDID == 2,
              "kwinrecords.h reads sources 0, 1 and 2");

namespace {

std::string Text(const QByteArray& bytes)
{
    return bytes.toStdString();
}

} // namespace

void KWinDisplay::Impl::ReadRecordsOnce()
{
    if (recordsRead)
        return;
    recordsRead = true;
    const std::string folder = DisplayDataFolder();
    if (folder.empty())
        return;
    if (!DataFileSavesRefused().isEmpty()) {
        recordsOff = "This copy of Rampkeeper is read-only: it keeps no record of the KDE outputs' own colour "
                     "settings, so should it end without giving them back (a crash), the outputs keep the "
                     "colour profiles it gave them.";
        return;
    }
    const QString path = QDir(QFile::decodeName(QByteArray::fromStdString(folder))).filePath(recordFileName);
    recordPath = Text(QFile::encodeName(path));
    QFile file(path);
    QByteArray why;
    if (!OpenRegularFile(file, QIODevice::ReadOnly, &why, maxRecordFileSize)) {
        if (why.isEmpty() && !file.exists())
            return; // none: nothing to give back
        recordUnread = true;
        Note("The record of the KDE outputs' own colour settings cannot be read and is ignored; its bytes are kept "
             "beside it before it is written again: "
             + (why.isEmpty() ? recordPath + ": " + Text(file.errorString().toLocal8Bit()) : Text(why)));
        return;
    }
    const std::string text = Text(file.readAll());
    std::vector<std::string> problems;
    for (OutputRecord& record : ReadRecords(text, problems)) {
        Assignment assignment;
        assignment.record = std::move(record);
        assignment.unseen = true;
        assignments.push_back(std::move(assignment));
    }
    recordOnDisk = text;
    recordHolds = problems.empty();
    if (problems.empty())
        return;
    recordUnread = true;
    std::string note = recordPath
        + " was not read whole; what it could not read is ignored, and its bytes are kept beside it before it is "
          "written again:";
    for (const std::string& problem : problems)
        note += "\n" + problem;
    Note(note);
}

bool KWinDisplay::Impl::SaveRecords()
{
    if (recordPath.empty()) {
        if (!recordsOff.empty())
            Note(recordsOff);
        return false;
    }
    std::vector<OutputRecord> records;
    for (const Assignment& assignment : assignments)
        records.push_back(assignment.record);
    const std::string text = records.empty() ? std::string() : RecordText(records);
    if (recordHolds && text == recordOnDisk)
        return true;
    const QString path = QFile::decodeName(QByteArray::fromStdString(recordPath));
    QByteArray reason;
    bool saved = true;
    // What was not read is still someone's: kept before it is replaced, as
    // the other data files are.
    if (recordUnread && QFile::exists(path)) {
        const QString kept = KeepBeside(path, &reason);
        saved = !kept.isEmpty();
        if (saved)
            Note(recordPath + " was not read whole: its bytes are kept as " + Text(QFile::encodeName(kept)) + ".");
    }
    recordUnread = recordUnread && !saved;
    if (saved && records.empty()) {
        saved = !QFile::exists(path) || QFile::remove(path);
        if (!saved)
            reason = QFile::encodeName(path) + " cannot be removed.";
    } else if (saved) {
        QSaveFile file(path);
        saved = WriteWholeFile(file, QByteArray::fromStdString(text), &reason);
    }
    recordHolds = saved;
    if (saved) {
        recordOnDisk = text;
        return true;
    }
    Note("The KDE outputs' own colour settings cannot be recorded: " + Text(reason)
         + " Should Rampkeeper end without giving them back (a crash), the outputs keep its colour profiles.");
    return false;
}
