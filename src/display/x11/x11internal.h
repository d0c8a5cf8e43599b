#pragma once

// The inside of X11Display, shared by its three parts: the connection,
// snapshots and public calls (x11display.cpp), the RandR enumeration
// (x11randr.cpp) and the gamma read/write (x11gamma.cpp). Not for other code.

#include "x11display.h"
#include "xcbreply.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace x11 {

using Clock = std::chrono::steady_clock;

// A walk that does not start at adapter 0 or mode 0 reuses the thread's last
// snapshot only while it is this young.
constexpr auto snapshotLifetime = std::chrono::milliseconds(500);
// A ramp read this soon after the same thread's enumeration answers from the
// gamma tables fetched with it, unless a ramp was set since.
constexpr auto prefetchLifetime = std::chrono::milliseconds(200);
// A watching thread's snapshot is enumerated again after this long even when
// no RandR event came: a safety net for an event lost to a reconnect or a
// driver that sends none.
constexpr auto watchedSnapshotLifetime = std::chrono::seconds(60);
constexpr std::size_t maxSnapshots = 8; // one per thread; threads come and go
constexpr auto reconnectInterval = std::chrono::seconds(1);

struct OutputRecord
{
    xcb_randr_output_t id = XCB_NONE;
    std::string name;
    xcb_randr_crtc_t crtc = XCB_NONE;
    DisplayDeviceA adapter;
    bool hasMonitor = false;
    DisplayDeviceA monitor;
    std::vector<DevModeA> modes;
    bool hasCurrent = false;
    DevModeA current;
};

struct Snapshot
{
    std::vector<OutputRecord> outputs;
    Clock::time_point taken; // when enumerated
    std::uint64_t connection = 0; // the connection it came over (Impl::connectCount)
    std::uint64_t changesSeen = 0; // the thread's WatchState::changes when taken
    // Gamma tables of the active CRTCs, fetched with the enumeration or at
    // the start of a later walk: red, green, blue, size entries each.
    std::map<xcb_randr_crtc_t, std::vector<std::uint16_t>> gamma;
    std::vector<xcb_randr_crtc_t> activeCrtcs; // each once, in output order
    Clock::time_point gammaTaken;
    std::uint64_t setGeneration = 0; // of the display when the gamma was fetched

    const OutputRecord* FindById(xcb_randr_output_t id) const;
    const OutputRecord* Find(const char* name) const;
};

struct Context
{
    xcb_randr_output_t output = XCB_NONE;
    std::string name;
    xcb_randr_crtc_t crtc = XCB_NONE; // last seen; checked again at every call
};

// The last ramp set on a CRTC whose table is not 256 entries long: its native
// form as sent and the 256-entry ramp it was made from.
struct SentRamp
{
    std::vector<std::uint16_t> native; // red, green, blue, size entries each
    DeviceRampBlock block;
};

// What the screen resources name: outputs, CRTCs and modes.
struct Resources
{
    std::vector<xcb_randr_output_t> outputs;
    std::vector<xcb_randr_crtc_t> crtcs;
    std::map<xcb_randr_mode_t, xcb_randr_mode_info_t> modes;
};

// A thread that watches for RandR events (X11Display::Watch): how many
// display changes it has seen, and whether it hears them at all.
struct WatchState
{
    std::uint64_t changes = 0;
    bool listening = false;
};

using CrtcInfos = std::map<xcb_randr_crtc_t, XcbReply<xcb_randr_get_crtc_info_reply_t>>;

} // namespace x11

struct X11Display::Impl
{
    explicit Impl(QByteArray name, bool fromEnvironment)
        : displayName(std::move(name))
        , useEnvironment(fromEnvironment)
    { }

    const QByteArray displayName;
    const bool useEnvironment;

    std::mutex mutex; // guards everything below
    XcbConnection connection;
    std::uint64_t connectCount = 0; // bumped at every connect
    x11::Clock::time_point lastConnectAttempt {};
    bool connectionLost = false; // since the last successful connect
    xcb_window_t root = XCB_NONE;
    std::uint32_t bitsPerPixel = 0;
    bool randrUsable = false;
    bool xwayland = false;
    bool fullProbeDone = false;
    bool randrMonitors = false; // RandR 1.5: the server lists its monitors (Xinerama's numbering)
    xcb_atom_t edidAtom = XCB_NONE;
    xcb_atom_t edidDataAtom = XCB_NONE;
    // The provider (driver) name of each output the providers list, and the
    // name of the only provider when there is exactly one.
    std::map<xcb_randr_output_t, std::string> outputProviders;
    std::string soleProvider;

    x11::Resources lastResources; // what the next poll asks about before the resources arrive
    std::map<std::thread::id, x11::Snapshot> snapshots;
    std::map<std::thread::id, x11::WatchState> watches;
    std::uint64_t changeSerial = 0; // the last WatchState::changes handed out
    std::map<void*, std::unique_ptr<x11::Context>> contexts;
    std::map<xcb_randr_crtc_t, x11::SentRamp> sent;
    std::vector<xcb_randr_crtc_t> lastActiveCrtcs; // whose gamma the next poll fetches
    std::vector<xcb_randr_get_crtc_gamma_cookie_t> gammaCookies; // FetchGamma's, kept to spare an allocation
    std::uint64_t setGeneration = 0; // counts ramp loads
    std::map<std::string, xcb_atom_t> atoms; // interned by name, for this connection's server
    std::size_t requestLimit = 0; // bytes; 0: the server's own maximum
    std::set<std::string> reported;
    std::vector<std::string> pendingNotes;

    std::atomic<std::uint64_t> roundTrips { 0 };

    // Logged once per reason for the life of this display.
    void Note(const std::string& text)
    {
        if (reported.insert(text).second)
            pendingNotes.push_back(text);
    }

    std::string DisplayText() const;
    void Disconnect();

    // x11display.cpp
    bool EnsureConnected();
    void ConnectExtensions(xcb_connection_t* c);
    const x11::Snapshot& SnapshotForThread(bool refresh);
    x11::Snapshot* UnchangedWatchedSnapshot();
    x11::Context* FindContext(DeviceContextHandle dc);

    // x11randr.cpp
    x11::Snapshot Enumerate();
    void FetchGamma(x11::Snapshot& snap);
    x11::OutputRecord ReadOutput(xcb_randr_output_t id, const xcb_randr_get_output_info_reply_t* info,
                                 const xcb_randr_get_output_property_reply_t* edid, const x11::Resources& res,
                                 const x11::CrtcInfos& crtcInfo);

    // x11profile.cpp
    xcb_atom_t Atom(const std::string& name);
    std::vector<ProfilePlace> PlacesOf(const char* deviceName);
    PlaceHolds Check(const ProfilePlace& place, const ProfileFingerprint& expected);
    bool Publish(const ProfilePlace& place, std::string_view profile);
    bool Withdraw(const ProfilePlace& place);
    void WithdrawVersionWhenAlone();

    // x11gamma.cpp
    // The checks every gamma read and write makes, each noting why it fails:
    // a connection with RandR that applies ramps (not XWayland), and a CRTC
    // whose gamma table has entries.
    bool GammaAvailable();
    bool GammaSizeUsable(const x11::Context& ctx, std::size_t size);
    xcb_randr_crtc_t CurrentCrtc(x11::Context& ctx, XcbReply<xcb_randr_get_crtc_gamma_reply_t>* gamma,
                                 XcbReply<xcb_randr_get_crtc_gamma_size_reply_t>* gammaSize);
    bool GetGamma(x11::Context& ctx, DeviceRampBlock& block);
    bool PrefetchedGamma(x11::Context& ctx, DeviceRampBlock& block);
    void DecodeGamma(xcb_randr_crtc_t crtc, std::size_t size, const std::uint16_t* const channels[3],
                     DeviceRampBlock& block) const;
    bool SetGamma(x11::Context& ctx, const DeviceRampBlock& block);

    // Runs fn under the mutex, then writes what it noted to the log outside it.
    template <class Fn> auto Locked(Fn fn) -> decltype(fn());
};

#include "core/activitylog.h"

template <class Fn> auto X11Display::Impl::Locked(Fn fn) -> decltype(fn())
{
    std::vector<std::string> notes;
    auto result = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        auto r = fn();
        notes.swap(pendingNotes);
        return r;
    }();
    for (const std::string& note : notes) {
        LogEvent log;
        log.Timestamp() << note.c_str() << "\n\n" << Flush;
    }
    return result;
}
