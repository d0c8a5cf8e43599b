#include "loadprofile.h"

#include "core/activitylog.h"
#include "core/textio.h"
#include "profile/profile.h"
#include "ramps/gammaramp.h"
#include "tree.h"

#include <QFile>

bool LoadProfile(Tree& tree, const QString& name)
{
    Mode* mode = tree.currentMode();
    Q_ASSERT(mode);
    if (!IsProfileFileName(name)) {
        mode->profileName = name;
        mode->hasFileRamp = false;
        return true;
    }

    GammaRamp ramp;
    {
        // One event from "found" to its outcome, so that the loop's lines
        // never land in between.
        LogEvent log;
        QFile file(name);
        QByteArray reason;
        if (!OpenRegularFile(file, QIODevice::ReadOnly | QIODevice::Text, &reason, maxProfileFileSize)) {
            log << "Failed to open color profile: " << name << "\n";
            if (!reason.isEmpty())
                log << reason << "\n";
            log << "\n" << Flush;
            return false;
        }
        log << "Successfully found color profile: " << name << "\n";
        QString parseReason;
        if (!ReadProfileRamp(file, ramp, parseReason)) {
            log << "Failed to parse color profile: " << name << "\n" << parseReason << "\n\n" << Flush;
            return false;
        }
        log << "Successfully parsed color profile: " << name << "\n\n" << Flush;
    }
    mode->profileName = name;
    tree.StoreCurrentRamp(ramp);
    return true;
}
