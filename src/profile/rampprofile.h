#pragma once

#include <QByteArray>
#include <QString>

struct GammaRamp;

// A small display profile that carries a ramp, for desktops that load a
// monitor's calibration from its colour profile themselves (GNOME's mutter
// through colord, KWin): a tint, LINEAR or a calibration file that is no ICC
// profile reaches them only this way.

// The profile's bytes: Little CMS's sRGB display profile (sRGB primaries and
// tone curves) with description as its description tag and a vcgt tag of
// three tables of 256 16-bit entries that are the ramp, unchanged; its
// profile ID is set. Empty, with reason set for the log, when Little CMS
// refuses.
QByteArray RampProfileBytes(const GammaRamp& ramp, const QString& description, QString& reason);

// What is at the path a made profile would be written to. The program tells
// its own by the description it gave them; anything else there (the user's
// file under that name, a link, a FIFO, another user's file) is not its to
// write over.
enum class MadeProfileFile
{
    Missing,
    Current, // the profile with that description whose vcgt is exactly the
             // ramp: what WriteRampProfile would write, but for the time of
             // writing the header carries
    Outdated, // a profile with that description, but another ramp
    Foreign, // anything else
};
MadeProfileFile ExamineMadeProfile(const QString& path, const GammaRamp& ramp, const QString& description);

// Writes RampProfileBytes to path, whole or not at all (WriteWholeFile): the
// file at path is replaced only once the new one is complete. The folder
// must exist. False, with reason set for the log, when the profile cannot be
// made or written.
bool WriteRampProfile(const QString& path, const GammaRamp& ramp, const QString& description, QString& reason);
