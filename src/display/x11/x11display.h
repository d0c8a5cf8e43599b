#pragma once

#include "display/display.h"
#include "display/resample.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The display operations on an X server through RandR (xcb).
//
// Adapter = RandR output, in the server's order; DeviceName is the output's
// name ("DP-1", "DUMMY3"). Its monitor (index 0) exists while the output is
// connected and is active while the output drives a CRTC. The monitor's
// identity comes from the output's EDID (ReadEdidIdentity, edid.h): maker
// and product, name, and the serial, else the output name. It survives mode
// changes; a monitor with a real serial keeps it on another output.
// Modes are the output's modes, sorted by size, then refresh.
//
// A device context names one output; its CRTC is looked up again at every
// gamma call. Ramps go through the CRTC's gamma table; a table of another size
// than 256 is resampled both ways so that a ramp reads back as it was set.
//
// One xcb connection per X11Display, guarded by a mutex: any thread may call.
// Every enumeration is taken as a snapshot per calling thread, refreshed when
// the thread starts a walk (adapter 0 or mode 0), so a walk stays consistent
// while another thread enumerates too. A thread that watches (Watch) keeps
// its snapshot until a RandR event or a minute has passed; its walks, and
// FetchGammaIfUnchanged, then only fetch the active CRTCs' gamma again, in
// one round trip. When gamma cannot be reached (no X display, no RandR 1.2,
// gamma size 0, XWayland) the activity log gets one line naming the reason,
// once.
class X11Display final : public DisplayInterface
{
public:
    X11Display(); // the display $DISPLAY names
    explicit X11Display(const QByteArray& displayName); // ":1" etc.
    ~X11Display() override;
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out) override;
    bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out) override;
    DeviceContextHandle CreateContext(const char* deviceName) override;
    void ReleaseContext(DeviceContextHandle dc) override;
    bool GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block) override;
    bool SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block) override;
    // The output's CRTC as the calling thread last enumerated it.
    std::uintptr_t GammaTableOf(DeviceContextHandle dc) override;
    // A connection of the thread's own, subscribed to RandR's screen, CRTC,
    // output and output-property events (x11watch.cpp).
    std::unique_ptr<DisplayWatch> Watch() override;
    bool FetchGammaIfUnchanged() override;
    bool ConfigurationUnchanged() override;
    // x11profile.cpp: the output's _ICC_PROFILE, and the root window's
    // _ICC_PROFILE (the primary monitor, else the one at the screen's origin)
    // or _ICC_PROFILE_n for the others, numbered as Xinerama numbers them.
    std::vector<ProfilePlace> ProfilePlaces(const char* deviceName) override;
    PlaceHolds CheckProfilePlace(const ProfilePlace& place, const ProfileFingerprint& expected) override;
    bool PublishProfile(const ProfilePlace& place, std::string_view profile) override;
    bool WithdrawProfile(const ProfilePlace& place) override;
    // The marks are _RAMPKEEPER_ICC_PROFILE… beside each place.
    std::vector<AbandonedProfile> ClearAbandonedProfiles() override;

    // Tests: writes properties as if the server took requests of at most
    // this many bytes (0: its real maximum), so that the chunked path runs
    // on a server with big requests too.
    void LimitRequestSize(std::size_t bytes);

    // How many times this display has waited for the X server (round trips),
    // since it was made. For the benchmark.
    std::uint64_t RoundTrips() const;

    struct Impl; // x11internal.h, for the backend's own files

private:
    std::unique_ptr<Impl> d;
};

// A mode's refresh in whole Hz the way xrandr computes it (doubled vertical
// total for double scan, halved for interlace), rounded to nearest; 0 when a
// total is 0.
std::uint32_t ModeRefreshHz(std::uint32_t dotClock, std::uint32_t hTotal, std::uint32_t vTotal, bool interlace,
                            bool doubleScan);

// What an output's adapter record says of it (DeviceString, which the
// window shows under the monitor): "DP-1 on amdgpu" with the name of the
// RandR provider that drives it, "X RandR output DP-1" without one.
std::string OutputDescription(const std::string& outputName, const std::string& provider);
