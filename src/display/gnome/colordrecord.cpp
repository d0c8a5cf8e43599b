// ColordClient's record of the devices' own defaults on disk: one line per
// device the program changed, "DEVICE-ID<TAB>OURS<TAB>OWN" (colord's device
// ID, and the object paths of the profile the program made the default and
// of the device's own default before it), written before each change it
// covers and replaced whole, so a kill leaves the old record or the new one.
// Only the copy of the program that writes the data folder keeps it.

#include "colordclient.h"

#include "core/loggedsave.h"
#include "core/textio.h"
#include "display/display.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <utility>

namespace {

constexpr const char* recordFileName = "GnomeProfiles.txt";
constexpr qint64 maxRecordFileSize = 64 * 1024;

} // namespace

void ColordClient::ReadRecordsOnce()
{
    if (recordsRead_)
        return;
    recordsRead_ = true;
    const std::string folder = DisplayDataFolder();
    if (folder.empty() || !DataFileSavesRefused().isEmpty())
        return;
    const QString path = QDir(QFile::decodeName(QByteArray::fromStdString(folder))).filePath(recordFileName);
    recordPath_ = QFile::encodeName(path).toStdString();
    QFile file(path);
    if (!OpenDataFile(file, QIODevice::ReadOnly, nullptr, maxRecordFileSize))
        return; // none, or not ours to read: the next save replaces it
    const QByteArray text = file.readAll();
    recordOnDisk_ = text.toStdString();
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() == 3 && !fields[0].isEmpty() && fields[1].startsWith('/') && fields[2].startsWith('/'))
            records_[fields[0].toStdString()] = Record { fields[1].toStdString(), fields[2].toStdString() };
    }
}

void ColordClient::SaveRecords(Lines& lines)
{
    if (recordPath_.empty())
        return;
    std::string text;
    for (const auto& [device, record] : records_)
        text += device + "\t" + record.ours + "\t" + record.own + "\n";
    if (text == recordOnDisk_)
        return;
    const QString path = QFile::decodeName(QByteArray::fromStdString(recordPath_));
    QByteArray reason;
    bool saved;
    if (text.empty()) {
        saved = !QFile::exists(path) || QFile::remove(path);
        if (!saved)
            reason = QFile::encodeName(path) + " cannot be removed.";
    } else {
        saved = WriteWholeFile(path, QByteArray::fromStdString(text), &reason);
    }
    if (saved) {
        recordOnDisk_ = text;
        return;
    }
    lines.push_back({ "The GNOME monitors' own default profiles cannot be recorded: " + reason.toStdString()
                          + " Should Rampkeeper end without giving them back (a crash), colord keeps its profiles "
                            "as the defaults.",
                      false });
}

void ColordClient::TakeOverRecord(Monitor& m, const std::vector<std::string>& profiles, Lines& lines)
{
    if (std::exchange(m.recordChecked, true))
        return;
    ReadRecordsOnce();
    auto found = records_.find(m.deviceId);
    if (found == records_.end() || m.changed)
        return;
    const Record record = found->second;
    const bool ownThere = std::find(profiles.begin(), profiles.end(), record.own) != profiles.end();
    if (!profiles.empty() && profiles.front() == record.ours && ownThere) {
        // An earlier run ended without giving it back.
        m.changed = true;
        m.previousDefault = record.own;
        return;
    }
    records_.erase(found); // the device has its own, or another's choice, now
    SaveRecords(lines);
}

void ColordClient::RecordChange(const std::string& deviceId, const std::string& ours, const std::string& own,
                                Lines& lines)
{
    ReadRecordsOnce();
    if (deviceId.empty() || deviceId.find_first_of("\t\n") != std::string::npos)
        return;
    if (!ours.empty() && !own.empty())
        records_[deviceId] = Record { ours, own };
    else if (records_.erase(deviceId) == 0)
        return;
    SaveRecords(lines);
}

bool ColordClient::HasEarlierRecords()
{
    ReadRecordsOnce();
    return !records_.empty();
}

void ColordClient::RestoreEarlierRuns(Lines& lines)
{
    ReadRecordsOnce();
    std::vector<std::string> devices;
    for (const auto& [device, record] : records_) {
        // Those met in this run were given back with their monitor.
        const bool met = std::any_of(monitors_.begin(), monitors_.end(), [&](const auto& entry) {
            return entry.second.recordChecked && entry.second.deviceId == device;
        });
        if (!met)
            devices.push_back(device);
    }
    for (const std::string& deviceId : devices) {
        const Record record = records_[deviceId];
        Failure problem;
        sd_bus_message* raw = nullptr;
        std::string device;
        std::vector<std::string> profiles;
        bool ok = Call("/org/freedesktop/ColorManager", "org.freedesktop.ColorManager", "FindDeviceById", problem, &raw,
                       "s", deviceId.c_str());
        if (ok) {
            sdbus::Message reply(raw);
            ok = sdbus::ReadString(reply.get(), 'o', device) && DeviceProfiles(device, profiles, nullptr, problem);
        } else if (problem.kind == Failure::NotFound) {
            continue; // not attached: for a later run
        }
        const bool oursInForce = ok && !profiles.empty() && profiles.front() == record.ours
            && std::find(profiles.begin(), profiles.end(), record.own) != profiles.end();
        if (oursInForce) {
            ok = Call(device, "org.freedesktop.ColorManager.Device", "MakeProfileDefault", problem, nullptr, "o",
                      record.own.c_str());
        }
        if (!ok) {
            lines.push_back({ problem.text + ": device " + deviceId
                                  + " did not get back its own default profile, which an earlier run of Rampkeeper "
                                    "changed.",
                              false });
            continue;
        }
        if (oursInForce) {
            lines.push_back({ "colord: device " + deviceId
                                  + " has its own default profile back, which an earlier run of Rampkeeper changed.",
                              false });
        }
        records_.erase(deviceId);
    }
    SaveRecords(lines);
}
