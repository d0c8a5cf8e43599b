#include "profilepublisher.h"

#include "core/activitylog.h"
#include "core/textio.h"
#include "display/display.h"
#include "live/livedisplays.h"
#include "settings/appsettings.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

namespace {

std::string_view Bytes(const QByteArray& bytes)
{
    return { bytes.constData(), static_cast<std::size_t>(bytes.size()) };
}

QByteArray Text(const ProfilePlace& place)
{
    return QByteArray::fromStdString(PlaceText(place));
}

// A profile file as found on disk: a changed size or time means it was
// rewritten.
struct FileKey
{
    QString path;
    qint64 size = -1;
    qint64 modified = 0;

    bool operator==(const FileKey& other) const
    {
        return path == other.path && size == other.size && modified == other.modified;
    }
};

FileKey KeyOf(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return FileKey { path };
    return FileKey { path, info.size(), info.lastModified().toMSecsSinceEpoch() };
}

// What this program wrote into a place.
struct Published
{
    ProfileFingerprint written;
    bool taken = false; // another program has changed it since: theirs now
};

std::map<ProfilePlace, Published> published;
// The file each wanted place was last looked at for. While it stays the
// same, the place stays as that look left it (published, refused, failed,
// or another program's): no file is read and no line written again at every
// pass.
std::map<ProfilePlace, FileKey> lookedAt;
// Files not published (too large, unreadable, no ICC profile), each said
// once while it stays wanted and unchanged, whichever places ask for it.
std::map<QString, FileKey> refusedFiles;

// A profile file read for this pass.
struct LoadedProfile
{
    bool ok = false;
    QByteArray bytes;
    ProfileFingerprint fingerprint;
};

// The ICC header: the file signature "acsp" at byte 36 of 128. A calibration
// file (CGATS text) has no profile to tell about; it is passed over without
// a word.
bool IsIccProfile(const QByteArray& bytes)
{
    return bytes.size() >= 128 && bytes.mid(36, 4) == "acsp";
}

class Pass
{
public:
    ~Pass()
    {
        if (lines_.isEmpty())
            return;
        LogEvent log;
        log.Timestamp() << "Color profiles for color-managed programs:\n" << lines_ << "\n" << Flush;
    }

    const LoadedProfile& Load(const FileKey& key)
    {
        const QString& path = key.path;
        auto found = files_.find(path);
        if (found != files_.end())
            return found->second;
        LoadedProfile& file = files_[path];
        auto refused = refusedFiles.find(path);
        if (refused != refusedFiles.end() && refused->second == key)
            return file;
        refusedFiles[path] = key; // until it proves a profile
        if (key.size > maxPublishedProfileSize) {
            Line("Not published (larger than " + SizeText(maxPublishedProfileSize) + "): " + path.toLocal8Bit());
            return file;
        }
        QFile reader(path);
        QByteArray reason;
        if (!OpenRegularFile(reader, QIODevice::ReadOnly, &reason, maxPublishedProfileSize)) {
            Line("Not published (cannot be read): " + path.toLocal8Bit());
            if (!reason.isEmpty())
                Line(reason);
            return file;
        }
        file.bytes = reader.readAll();
        if (!IsIccProfile(file.bytes))
            return file;
        refusedFiles.erase(path);
        file.ok = true;
        file.fingerprint = FingerprintOf(Bytes(file.bytes));
        return file;
    }

    void Line(const QByteArray& text) { lines_ += text + "\n"; }

private:
    std::map<QString, LoadedProfile> files_;
    QByteArray lines_;
};

void Publish(Pass& pass, const ProfilePlace& place, const QString& path, const LoadedProfile& file)
{
    const QByteArray where = " as " + Text(place);
    if (ActiveDisplay().PublishProfile(place, Bytes(file.bytes))) {
        published[place] = Published { file.fingerprint, false };
        pass.Line("Published " + path.toLocal8Bit() + where);
    } else {
        // The backend took away a half-written profile; what was there
        // before, if ours, is still remembered.
        pass.Line("Failed to publish " + path.toLocal8Bit() + where);
    }
}

// True when the place still holds what this program wrote; otherwise it is
// marked as another program's, which the log says the first time.
bool StillOurs(Pass& pass, const ProfilePlace& place, Published& record, PlaceHolds holds)
{
    if (holds != PlaceHolds::SomethingElse)
        return true;
    record.taken = true;
    pass.Line("Left " + Text(place) + " alone: another program changed it");
    return false;
}

// Withdraws the place when it still holds what was published there. The
// record goes, except that of a place another program took: that stays
// theirs, also when this program wants to publish there again.
void Withdraw(Pass& pass, std::map<ProfilePlace, Published>::iterator it)
{
    const ProfilePlace& place = it->first;
    Published& record = it->second;
    if (record.taken)
        return;
    const PlaceHolds holds = ActiveDisplay().CheckProfilePlace(place, record.written);
    if (!StillOurs(pass, place, record, holds))
        return;
    if (holds == PlaceHolds::Expected) {
        if (ActiveDisplay().WithdrawProfile(place))
            pass.Line("Withdrew " + Text(place));
        else
            pass.Line("Failed to withdraw " + Text(place));
    }
    // Nothing there (removed by someone else), or the place is gone with
    // its output or the server: nothing left to do.
    published.erase(it);
}

} // namespace

void PublishProfilesInForce()
{
    if (!AppSettings.publishProfileInForce)
        return;
    DisplayInterface& display = ActiveDisplay();
    std::map<ProfilePlace, QString> wanted;
    for (const LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
        if (!entry->hasFileRamp || entry->mirror)
            continue;
        for (const ProfilePlace& place : display.ProfilePlaces(entry->displayDevice.DeviceName))
            wanted[place] = entry->profileName;
    }

    Pass pass;
    std::vector<ProfilePlace> unwanted;
    for (const auto& [place, path] : wanted) {
        const FileKey key = KeyOf(path);
        auto looked = lookedAt.find(place);
        if (looked != lookedAt.end() && looked->second == key)
            continue;
        lookedAt[place] = key;
        const LoadedProfile& file = pass.Load(key);
        if (!file.ok) {
            unwanted.push_back(place);
            continue;
        }
        auto record = published.find(place);
        if (record != published.end()) {
            Published& r = record->second;
            if (r.taken) {
                // Theirs until they remove it, or until it holds this very file.
                const PlaceHolds holds = display.CheckProfilePlace(place, file.fingerprint);
                if (holds == PlaceHolds::Expected)
                    r = Published { file.fingerprint, false };
                if (holds != PlaceHolds::Nothing)
                    continue;
            } else if (r.written == file.fingerprint) {
                continue;
            } else if (!StillOurs(pass, place, r, display.CheckProfilePlace(place, r.written))) {
                continue;
            }
        }
        Publish(pass, place, path, file);
    }
    for (auto it = lookedAt.begin(); it != lookedAt.end();)
        it = wanted.count(it->first) ? std::next(it) : lookedAt.erase(it);
    for (auto it = refusedFiles.begin(); it != refusedFiles.end();) {
        const bool stillWanted
            = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.second == it->first; });
        it = stillWanted ? std::next(it) : refusedFiles.erase(it);
    }
    for (auto it = published.begin(); it != published.end();) {
        auto next = std::next(it);
        if (!wanted.count(it->first) || std::find(unwanted.begin(), unwanted.end(), it->first) != unwanted.end())
            Withdraw(pass, it);
        it = next;
    }
}

void WithdrawPublishedProfiles()
{
    {
        Pass pass;
        for (auto it = published.begin(); it != published.end();) {
            auto next = std::next(it);
            Withdraw(pass, it);
            it = next;
        }
    }
    published.clear();
    lookedAt.clear();
    refusedFiles.clear();
}

void WithdrawProfilesOfEndedRuns()
{
    Pass pass;
    for (const AbandonedProfile& left : ActiveDisplay().ClearAbandonedProfiles()) {
        const QByteArray run = " (published by process " + QByteArray::number(left.process)
            + ", which ended without withdrawing it)";
        if (left.removed)
            pass.Line("Withdrew " + Text(left.place) + run);
        else
            pass.Line("Left " + Text(left.place) + " alone: another program changed it" + run);
    }
}

void ForgetPublishedProfiles()
{
    published.clear();
    lookedAt.clear();
    refusedFiles.clear();
}
