#pragma once

#include "display/display.h"

#include <memory>
#include <string>

// GNOME, on Wayland and on X11: mutter owns the gamma tables and loads each
// monitor's calibration from the vcgt of its colord device's default
// profile, Night Light on top. Here the program hands each monitor a profile
// through colord (colordclient.h) and never writes a table.
//
// Monitors come from the display given: the X server's RandR outputs on X11
// (an X11Display, the same identities as without GNOME), mutter's
// DisplayConfig on Wayland (MutterMonitors). The watch hears both the
// monitors' changes and colord's news (a default changed, a device mutter
// made), so that the lock check answers from what it heard and a hand-over
// waiting for its device finishes when mutter makes it.
//
// Log lines say what happened in colord's terms, one plain line each; where
// colord is missing, refuses (not authorized) or has no device for the
// monitor, the line says so and nothing is loaded.
class GnomeDisplay final : public DisplayInterface
{
public:
    // monitors: the display that lists the monitors; its gamma calls are
    // never used.
    explicit GnomeDisplay(std::unique_ptr<DisplayInterface> monitors);
    ~GnomeDisplay() override;
    GnomeDisplay(const GnomeDisplay&) = delete;
    GnomeDisplay& operator=(const GnomeDisplay&) = delete;

    bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out) override;
    bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out) override;
    DeviceContextHandle CreateContext(const char* deviceName) override;
    void ReleaseContext(DeviceContextHandle dc) override;
    // The tables are mutter's: nothing is read or written.
    bool GetGammaRamp(DeviceContextHandle, DeviceRampBlock&) override { return false; }
    bool SetGammaRamp(DeviceContextHandle, const DeviceRampBlock&) override { return false; }
    bool CanReadGamma() const override { return false; }
    std::unique_ptr<DisplayWatch> Watch() override;
    bool FetchGammaIfUnchanged() override;
    // On X11 the outputs' own places, as without GNOME; the root window's
    // are mutter's.
    std::vector<ProfilePlace> ProfilePlaces(const char* deviceName) override;
    PlaceHolds CheckProfilePlace(const ProfilePlace& place, const ProfileFingerprint& expected) override;
    bool PublishProfile(const ProfilePlace& place, std::string_view profile) override;
    bool WithdrawProfile(const ProfilePlace& place) override;
    // The X session's own (a run that crashed under GNOME published on the
    // outputs).
    std::vector<AbandonedProfile> ClearAbandonedProfiles() override;

    bool LoadsProfilesItself() const override { return true; }
    bool AssignProfile(const char* deviceName, const std::string& path) override;
    bool AssignedProfileHolds(const char* deviceName) override;
    bool AssignedProfileTaken(const char* deviceName) override;
    void RestoreDesktopProfiles() override;
    bool HasEarlierProfilesToGiveBack() override;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

struct GnomeProbe
{
    bool mutter = false; // org.gnome.Mutter.DisplayConfig has an owner on the session bus
    bool colord = false; // org.freedesktop.ColorManager answers on the system bus
    std::string colordProblem; // why not, for the log
};
// Asks the session bus for mutter and, where it runs, the system bus for
// colord (starting it where the bus activates it).
GnomeProbe ProbeGnome();
