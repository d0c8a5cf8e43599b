#pragma once

// One connection to KWin and what its output devices say of themselves: the
// part the display (kwindisplay.cpp) and the watch (kwinwatch.cpp) share.
// Not thread-safe: each owner guards its own.

#include "display/wayland/outputrecords.h"

#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kwin {

using Clock = std::chrono::steady_clock;

// The newest versions this code speaks (the protocol files in protocol/).
constexpr std::uint32_t deviceVersion = 21;
constexpr std::uint32_t managementVersion = 12;
// The first management version that takes an ICC profile path.
constexpr std::uint32_t firstProfileVersion = KDE_OUTPUT_CONFIGURATION_V2_SET_ICC_PROFILE_PATH_SINCE_VERSION;

using wl::ModeInfo; // refresh 0 when the mode has no fixed rate

// What a device said of itself, as of its last "done".
struct DeviceInfo
{
    std::string name; // "DP-1"
    std::string make;
    std::string model;
    std::string serial;
    std::string edid; // the decoded bytes; empty without one
    bool edidUnreadable = false; // KWin sent something that is not base64
    bool enabled = false;
    std::int32_t transform = 0;
    std::uint32_t capabilities = 0;
    bool capabilitiesKnown = false;
    std::vector<ModeInfo> modes;
    int current = -1; // index into modes
    std::string iccPath; // empty: none
    std::uint32_t source = KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_SRGB;
    bool sourceKnown = false; // the device is older than version 7
};

class Session;
struct Device;

// A mode object of a device. Its size and refresh rate come in events of
// their own and count from the device's next "done".
struct Mode
{
    Device* device = nullptr;
    kde_output_device_mode_v2* proxy = nullptr;
    ModeInfo info;
};

// One output device. Owned by Session::devices; the listeners get its address.
struct Device
{
    Session* owner = nullptr;
    kde_output_device_v2* proxy = nullptr;
    std::uint32_t global = 0; // the registry's name for it; 0 when the device registry announced it
    std::uint32_t version = 0;
    std::vector<std::unique_ptr<Mode>> modes;
    const Mode* currentMode = nullptr; // as of the events since the last "done"
    DeviceInfo pending;
    DeviceInfo info;
    bool announced = false; // its first "done" arrived
    // Changes() as of its last "done": never the same for two devices, so
    // an output plugged in again is not taken for the device it had.
    std::uint64_t doneCount = 0;
};

class Session
{
public:
    Session() = default;
    ~Session() { Disconnect(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects, binds the devices (and the management when withManagement)
    // and waits until they have described themselves. False when nothing
    // answered on socket; Stalled() then says whether something is there
    // but silent.
    bool Connect(const char* socket, bool withManagement);
    void Disconnect();
    // Held, answering, and without error.
    bool Connected() const { return display_ && !stalled_ && wl_display_get_error(display_) == 0; }
    // KWin left a round trip unanswered (wl::answerTimeout): given up until
    // the connection is made again.
    bool Stalled() const { return stalled_; }
    wl_display* Display() const { return display_; }

    // Waits, no longer than wl::answerTimeout, until KWin has handled
    // everything sent so far. False when the connection broke or stalled.
    bool Roundtrip();
    // Takes in whatever arrived meanwhile, without waiting.
    void ReadWithoutWaiting();

    kde_output_management_v2* Management() const { return management_; }
    std::uint32_t ManagementVersion() const { return management_ ? managementVersion_ : 0; }
    // The announced devices, in the order KWin announced them.
    std::vector<Device*> Devices() const;
    // False while a device has not yet described itself (its first "done").
    bool AllAnnounced() const;
    // Bumped whenever a device describes itself ("done": it came, or
    // completed a change) or a device that had goes.
    std::uint64_t Changes() const { return changes_; }

    // For the listeners (kwinsession.cpp).
    void AddDevice(kde_output_device_v2* proxy, std::uint32_t global, std::uint32_t version);
    void BindDevice(std::uint32_t global, std::uint32_t version);
    void RemoveDevice(Device& device);
    void RemoveGlobal(std::uint32_t global);
    void BindRegistryGlobal(wl_registry* registry, std::uint32_t global, const char* interface, std::uint32_t version);
    void DeviceDone(Device& device);
    void RegistryFinished();

private:
    wl_display* display_ = nullptr;
    bool stalled_ = false;
    wl_registry* registry_ = nullptr;
    kde_output_device_registry_v2* deviceRegistry_ = nullptr;
    kde_output_management_v2* management_ = nullptr;
    std::uint32_t managementVersion_ = 0;
    bool withManagement_ = false;
    std::vector<std::unique_ptr<Device>> devices_;
    bool connecting_ = false; // the first round trip of Connect, which learns the globals
    std::vector<std::pair<std::uint32_t, std::uint32_t>> deviceGlobals_; // name, version; bound after it
    std::uint64_t changes_ = 0;
};

} // namespace kwin
