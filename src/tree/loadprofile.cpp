/*
 * Stores an association name into the tree's current Mode. A name that is no profile file name is
 * stored as it is, with no ramp. A profile file is first read through ReadProfileLogged, and its
 * ramp is stored with StoreCurrentRamp. LoadProfile and LoadSavedAssociation share Load and differ
 * only on failure: the first leaves the Mode as it was, while the second keeps the name with
 * hasFileRamp cleared.
 */
#include "loadprofile.h"

#include "core/activitylog.h"
#include "core/textio.h"
#include "profile/profile.h"
#include "ramps/gammaramp.h"
#include "tree.h"

#include <QFile>

namespace {

bool Load(Tree& tree, const QString& name, const char* afterFailure)
{
    Mode* mode = tree.currentMode();
    Q_ASSERT(mode);
    // Nothing is read for such a name, and clearing hasFileRamp makes any ramp the Mode still
    // holds stop counting.
    if (!IsProfileFileName(name)) {
        mode->profileName = name;
        mode->hasFileRamp = false;
        return true;
    }
    GammaRamp ramp;
    if (!ReadProfileLogged(name, ramp, afterFailure))
        return false;
    // The name is stored only after the read succeeded, so a failed read returns with the Mode
    // unchanged.
    mode->profileName = name;
    tree.StoreCurrentRamp(ramp);
    return true;
}

} // namespace

bool LoadProfile(Tree& tree, const QString& name)
{
    return Load(tree, name, nullptr);
}

void LoadSavedAssociation(Tree& tree, const QString& name)
{
    if (Load(tree, name, keptAssociationLine))
        return;
    Mode* mode = tree.currentMode();
    mode->profileName = name;
    mode->hasFileRamp = false;
}

bool ReadProfileLogged(const QString& name, GammaRamp& ramp, const char* afterFailure)
{
    // One event from "found" to its outcome, so that the loop's lines never
    // land in between.
    LogEvent log;
    QFile file(name);
    QByteArray reason;
    if (!OpenRegularFile(file, QIODevice::ReadOnly | QIODevice::Text, &reason, maxProfileFileSize)) {
        log << "Failed to open color profile: " << name << "\n";
        // An empty reason means OpenRegularFile gave none; the existence check then tells a
        // missing file from one that is there but cannot be opened.
        if (reason.isEmpty())
            reason = PathExists(name) ? "The file cannot be opened." : "The file is missing.";
        log << reason << "\n";
        if (afterFailure)
            log << afterFailure << "\n";
        log << "\n" << Flush;
        return false;
    }
    log << "Successfully found color profile: " << name << "\n";
    QString parseReason;
    switch (ReadProfileRamp(file, ramp, parseReason)) {
    case RampSource::Refused:
        log << "Failed to parse color profile: " << name << "\n" << parseReason << "\n";
        if (afterFailure)
            log << afterFailure << "\n";
        log << "\n" << Flush;
        return false;
    case RampSource::Calibration:
        log << "Successfully parsed color profile: " << name << "\n\n" << Flush;
        return true;
    case RampSource::NoCalibration:
        log << "Color profile " << name << " has no calibration curves: the linear ramp is loaded.\n\n" << Flush;
        return true;
    }
    return false;
}
