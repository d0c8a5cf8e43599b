#pragma once

#include "display/display.h"

#include <cstdint>
#include <memory>
#include <string>

// The display operations on KWin (KDE Plasma 6 on Wayland), which loads a
// monitor's calibration itself from the ICC profile set for its output and
// offers no gamma control: monitors are KWin's output devices
// (kde_output_device_v2, as globals or, from KWin 6.7, through
// kde_output_device_registry_v2), profiles go through its output management
// (kde_output_management_v2, version 6 or later).
//
// Adapter = output device, in the order KWin announced them; DeviceName is
// the connector ("DP-1"), DeviceString "DP-1 (KDE output)". Each adapter has
// one monitor (index 0), active while the output is enabled; a disabled
// output has no current mode. The monitor's identity comes from the EDID the
// device passes on, read as the X11 backend reads it, so a monitor keeps the
// identity it has there; without an EDID, from the make, model and serial
// number KWin names. Modes are the device's, refresh in mHz rounded to
// whole Hz.
//
// Profiles: AssignProfile sets the output's ICC profile path and, from
// version 8 of the management, its colour profile source to ICC, in one
// configuration, and waits for KWin's answer. The path and source the output
// had before the first change are recorded (kwinrecords.h, in the data folder
// SetDisplayDataFolder names) and given back by an empty path and at
// RestoreDesktopProfiles, where the output still holds the program's profile;
// a record an earlier run left is given back the same way once its output
// is met. The gamma calls fail: KWin holds the tables.
//
// One connection per KWinDisplay, guarded by a mutex: any thread may call.
// A walk (adapter 0, mode 0) first waits for KWin's news (one round trip)
// unless the calling thread watches (Watch) and heard of no change.
class KWinDisplay final : public DisplayInterface
{
public:
    KWinDisplay(); // the compositor $WAYLAND_DISPLAY names
    explicit KWinDisplay(const std::string& socketName); // "wayland-1" etc.
    ~KWinDisplay() override;
    KWinDisplay(const KWinDisplay&) = delete;
    KWinDisplay& operator=(const KWinDisplay&) = delete;

    bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out) override;
    bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out) override;
    DeviceContextHandle CreateContext(const char* deviceName) override;
    void ReleaseContext(DeviceContextHandle dc) override;
    bool GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block) override;
    bool SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block) override;
    bool CanReadGamma() const override { return false; }
    // A connection of the thread's own whose devices' "done" wakes it
    // (kwinwatch.cpp).
    std::unique_ptr<DisplayWatch> Watch() override;
    bool FetchGammaIfUnchanged() override;

    bool LoadsProfilesItself() const override { return true; }
    bool AssignProfile(const char* deviceName, const std::string& path) override;
    // A profile KWin refused is applied again here while it is due (lock
    // on), with back-off (backend::Backoff).
    bool AssignedProfileHolds(const char* deviceName) override;
    bool AssignedProfileTaken(const char* deviceName) override;
    void RestoreDesktopProfiles() override;
    bool HasEarlierProfilesToGiveBack() override;

    struct Impl; // kwininternal.h, for the backend's own files

private:
    std::unique_ptr<Impl> d;
};
