#include "desktopprofiles.h"

#include "core/activitylog.h"
#include "core/textio.h"
#include "display/display.h"
#include "live/livedisplays.h"
#include "profile/profile.h"
#include "profile/rampprofile.h"
#include "ramps/gammaramp.h"
#include "tree/loadprofile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace {

QString profileFolder;

// A file as found on disk: a changed size or time means it was rewritten.
struct FileKey
{
    qint64 size = -1;
    qint64 modified = 0;

    bool operator==(const FileKey& other) const { return size == other.size && modified == other.modified; }
};

FileKey KeyOf(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return FileKey {};
    return FileKey { info.size(), info.lastModified().toMSecsSinceEpoch() };
}

// Association files looked at: whether each is an ICC profile the desktop
// can take as it is, as of the file's key.
std::map<QString, std::pair<FileKey, bool>> iccFiles;
// Made profiles known to be on disk with the right bytes, by the name they
// were meant to have: the path they have (another when the name was taken),
// and its key.
struct MadeFile
{
    QString path;
    FileKey key;
};
std::map<QString, MadeFile> madeFiles;
// Names taken by files the program did not make, each said once.
std::set<QString> foreignFiles;
// A profile was handed to the desktop since the last time it got its own back.
bool handedOver = false;

// An ICC profile (the signature "acsp" at byte 36) whose calibration is in
// its vcgt tag: the desktop loads that tag. Or a display profile without
// calibration curves: the desktop loads none, which is the linear ramp the
// loop holds for it. A profile whose calibration came from a CGATS block
// inside may have no vcgt, or another one.
bool DesktopTakesAsItIs(const QString& path)
{
    const FileKey key = KeyOf(path);
    auto found = iccFiles.find(path);
    if (found != iccFiles.end() && found->second.first == key)
        return found->second.second;
    bool usable = false;
    QFile file(path);
    if (OpenRegularFile(file, QIODevice::ReadOnly, nullptr, maxProfileFileSize)) {
        const QByteArray header = file.read(128);
        GammaRamp ignored;
        QString reason;
        usable = header.size() == 128 && header.mid(36, 4) == "acsp"
            && (ReadVcgt(file, ignored, reason) || ReadProfileRamp(file, ignored, reason) == RampSource::NoCalibration);
    }
    iccFiles[path] = { key, usable };
    return usable;
}

// What an entry's association asks the desktop for.
struct Choice
{
    enum Kind
    {
        Own, // the desktop's own choice
        Profile,
        Linear,
        Tint,
    };
    Kind kind = Own;
    const TintEntry* tint = nullptr;
    QString path; // the file handed over; empty for Own
};

Choice ChoiceFor(const LiveDisplayEntry& entry)
{
    Choice choice;
    const QString& name = entry.profileName;
    if (entry.hasFileRamp) {
        choice.kind = Choice::Profile;
        choice.path = QFileInfo(name).absoluteFilePath();
    } else if (name == QLatin1String("LINEAR")) {
        choice.kind = Choice::Linear;
    } else if (const TintEntry* tint = FindTint(name)) {
        choice.kind = Choice::Tint;
        choice.tint = tint;
    }
    return choice;
}

// The Profiles folder, made when missing: only a folder of this user's
// (not a link to elsewhere) gets profiles written into it.
bool MakeProfileFolder(QString& reason)
{
    const QString folder = DesktopProfileFolder();
    if (!MakePrivateFolder(folder)) {
        reason = QStringLiteral("The folder %1 could not be made.").arg(folder);
        return false;
    }
    const QFileInfo info(folder);
    if (info.isSymLink() || !info.isDir() || info.ownerId() != ::geteuid()) {
        reason = QStringLiteral("%1 is not a folder of this user's.").arg(folder);
        return false;
    }
    return true;
}

// "RED tint.icc", then "RED tint 2.icc", "RED tint 3.icc" …
QString NameTried(const QString& name, int n)
{
    if (n == 1)
        return name;
    const QFileInfo info(name);
    return QStringLiteral("%1 %2.%3").arg(info.completeBaseName()).arg(n).arg(info.suffix());
}

// Writes a made profile (into the Profiles folder, name given) unless the
// file there already is that profile. A name taken by a file the program did
// not make is left to that file (said once in the log), and the next free
// name used. Empty, with the lines logged, when it cannot be written.
QString EnsureMadeProfile(const QString& name, const GammaRamp& ramp, const QString& description)
{
    if (profileFolder.isEmpty()) {
        LogEvent log;
        log << "No folder for the color profiles made for the desktop.\n" << Flush;
        return {};
    }
    const QDir folder(DesktopProfileFolder());
    const QString meant = folder.filePath(name);
    auto known = madeFiles.find(meant);
    if (known != madeFiles.end() && known->second.key == KeyOf(known->second.path))
        return known->second.path;
    QString reason;
    QString path;
    bool ok = false;
    for (int n = 1; n <= 100 && !ok; ++n) {
        path = folder.filePath(NameTried(name, n));
        const MadeProfileFile found = ExamineMadeProfile(path, ramp, description);
        if (found == MadeProfileFile::Foreign) {
            if (foreignFiles.insert(path).second) {
                LogEvent log;
                log << path << " is not a color profile Rampkeeper made; it is left as it is, and "
                    << NameTried(name, n + 1) << " is used instead.\n"
                    << Flush;
            }
            continue;
        }
        ok = found == MadeProfileFile::Current
            || (MakeProfileFolder(reason) && WriteRampProfile(path, ramp, description, reason));
        if (!ok)
            break;
    }
    if (!ok) {
        if (reason.isEmpty())
            reason = QStringLiteral("Every name for it is taken.");
        LogEvent log;
        log << "Failed to write color profile: " << meant << "\n" << reason << "\n" << Flush;
        madeFiles.erase(meant);
        return {};
    }
    madeFiles[meant] = MadeFile { path, KeyOf(path) };
    return path;
}

// The file the desktop is handed for the choice, made first where it is one
// of ours. Empty when it could not be made (logged).
QString FileFor(const LiveDisplayEntry& entry, const Choice& choice)
{
    switch (choice.kind) {
    case Choice::Own:
        return {};
    case Choice::Profile: {
        if (DesktopTakesAsItIs(choice.path))
            return choice.path;
        // Named after the file and told apart by the ramp it holds: another
        // calibration file of the same name gets a profile of its own.
        const QFileInfo source(choice.path);
        const std::string_view bytes(reinterpret_cast<const char*>(&entry.ramp), sizeof entry.ramp);
        const QString hash = QStringLiteral("%1").arg(FingerprintOf(bytes).hash & 0xffffffffU, 8, 16, QLatin1Char('0'));
        return EnsureMadeProfile(source.completeBaseName() + " " + hash + ".icc", entry.ramp,
                                 QStringLiteral("Rampkeeper calibration from ") + source.fileName());
    }
    case Choice::Linear:
        return EnsureMadeProfile(QStringLiteral("LINEAR.icc"), BuiltInCurves.linearRamp,
                                 QStringLiteral("Rampkeeper linear calibration"));
    case Choice::Tint: {
        const QString name = QString::fromLatin1(choice.tint->name);
        return EnsureMadeProfile(name + QStringLiteral(" tint.icc"), choice.tint->ramp,
                                 QStringLiteral("Rampkeeper %1 tint").arg(name));
    }
    }
    return {};
}

// Hands the file over; false when there was none to hand or the desktop
// refused (the backend says why in its own line).
bool HandOver(const LiveDisplayEntry& entry, const QString& path)
{
    if (path.isEmpty())
        return false;
    handedOver = true;
    return ActiveDisplay().AssignProfile(entry.displayDevice.DeviceName, QFile::encodeName(path).toStdString());
}

void GiveOwnChoiceBack(const LiveDisplayEntry& entry)
{
    ActiveDisplay().AssignProfile(entry.displayDevice.DeviceName, std::string());
}

// "color profile: NAME", "linear display calibration" or "RED tint".
void WriteWhat(LogEvent& log, const LiveDisplayEntry& entry, const Choice& choice)
{
    if (choice.kind == Choice::Profile)
        log << "color profile: " << entry.profileName;
    else if (choice.kind == Choice::Linear)
        log << "linear display calibration";
    else
        log << choice.tint->name << " tint";
}

bool WriteOutcome(bool ok, const QString& path, const char* handed, const char* notHanded)
{
    LogEvent log;
    if (ok)
        log << handed << path << ")\n\n" << Flush;
    else
        log << notHanded << Flush;
    return ok;
}

// SwitchNow's and the lock check's hand-over: a heading that names the
// monitor and what it gets, then the outcome.
bool HandOverAfterHeading(const LiveDisplayEntry& entry, const Choice& choice, const char* heading, const char* verb,
                          const char* handed, const char* notHanded)
{
    const LogEntry whole;
    {
        LogEvent log;
        log.Timestamp() << heading << Eol << MonitorLogName(entry.displayDevice) << Eol << verb;
        WriteWhat(log, entry, choice);
        log << Eol << Flush;
    }
    const QString path = FileFor(entry, choice);
    return WriteOutcome(HandOver(entry, path), path, handed, notHanded);
}

} // namespace

void SetDesktopProfileFolder(const QString& dataFolder)
{
    profileFolder = dataFolder;
    ForgetDesktopProfileFiles();
}

QString DesktopProfileFolder()
{
    return profileFolder.isEmpty() ? QString() : QDir(profileFolder).filePath(QStringLiteral("Profiles"));
}

std::optional<bool> HandOverEntry(LiveDisplayEntry& entry)
{
    const Choice choice = ChoiceFor(entry);
    {
        LogEvent log;
        switch (choice.kind) {
        case Choice::Profile:
            log << "Applying color profile: " << entry.profileName << Eol << Flush;
            break;
        case Choice::Linear:
            log << "Loading linear display calibration" << Eol << Flush;
            break;
        case Choice::Tint:
            log << "Loading " << choice.tint->name << " tint" << Eol << Flush;
            break;
        case Choice::Own:
            log << "Doing nothing" << Eol;
            if (entry.profileName != QLatin1String("NULL"))
                log << Eol;
            log << Flush;
            break;
        }
    }
    if (choice.kind == Choice::Own) {
        GiveOwnChoiceBack(entry);
        return std::nullopt;
    }
    const QString path = FileFor(entry, choice);
    return WriteOutcome(HandOver(entry, path), path, "(Handed to the desktop: ", "(Not handed to the desktop)\n\n");
}

std::optional<bool> HandOverNow(LiveDisplayEntry& entry)
{
    const Choice choice = ChoiceFor(entry);
    if (choice.kind == Choice::Own) {
        GiveOwnChoiceBack(entry);
        return std::nullopt;
    }
    return HandOverAfterHeading(entry, choice, "Changing Profile - Current monitor:", "Changing to ",
                                "(Handed to the desktop: ", "(Not handed to the desktop)\n\n");
}

std::optional<bool> PreserveHandedOver(LiveDisplayEntry& entry)
{
    const Choice choice = ChoiceFor(entry);
    if (choice.kind == Choice::Own || ActiveDisplay().AssignedProfileHolds(entry.displayDevice.DeviceName))
        return std::nullopt;
    return HandOverAfterHeading(entry, choice, "Preserving - Current monitor:", "Setting back ",
                                "(Handed back to the desktop: ", "(Not handed back to the desktop)\n\n");
}

void GiveDesktopProfilesBack()
{
    if (!std::exchange(handedOver, false) && !ActiveDisplay().HasEarlierProfilesToGiveBack())
        return;
    {
        LogEvent log;
        log.Timestamp() << "Giving the desktop its own color profiles back...\n\n" << Flush;
    }
    ActiveDisplay().RestoreDesktopProfiles();
}

void ForgetDesktopProfileFiles()
{
    iccFiles.clear();
    madeFiles.clear();
    foreignFiles.clear();
    handedOver = false;
}
