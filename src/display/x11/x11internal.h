#pragma once

// The inside of X11Display, shared by its parts: the connection and public
// calls (x11display.cpp), the RandR enumeration (x11randr.cpp), the gamma
// read/write (x11gamma.cpp), the profile properties (x11profile.cpp) and the
// watch (x11watch.cpp). The lifecycle it shares with the other backends is
// BackendBase's (display/backendbase.h). Not for other code.

#include "x11display.h"
#include "xcbreply.h"

#include "display/backendbase.h"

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

using Clock = backend::Clock;

// A ramp read this soon after the same thread's enumeration answers from the
// gamma tables fetched with it, unless a ramp was set since.
constexpr auto prefetchLifetime = std::chrono::milliseconds(200);

// A RandR output; its monitor exists while it is connected.
struct OutputRecord : backend::AdapterRecord
{
    xcb_randr_output_t id = XCB_NONE;
    xcb_randr_crtc_t crtc = XCB_NONE;
};

struct Snapshot : backend::SnapshotOf<OutputRecord>
{
    // Gamma tables of the active CRTCs, fetched with the enumeration or at
    // the start of a later walk: red, green, blue, size entries each.
    std::map<xcb_randr_crtc_t, std::vector<std::uint16_t>> gamma;
    std::vector<xcb_randr_crtc_t> activeCrtcs; // each once, in output order
    Clock::time_point gammaTaken;
    std::uint64_t setGeneration = 0; // of the display when the gamma was fetched

    const OutputRecord* FindById(xcb_randr_output_t id) const;
};

struct Context
{
    explicit Context(const OutputRecord& record)
        : output(record.id)
        , name(record.name)
        , crtc(record.crtc)
    { }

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

using CrtcInfos = std::map<xcb_randr_crtc_t, XcbReply<xcb_randr_get_crtc_info_reply_t>>;

} // namespace x11

struct X11Display::Impl final : SnapshotBackend<x11::Snapshot, x11::Context>
{
    explicit Impl(QByteArray name, bool fromEnvironment)
        : displayName(std::move(name))
        , useEnvironment(fromEnvironment)
    { }

    const QByteArray displayName;
    const bool useEnvironment;

    // Guarded by the mutex, as is everything below.
    XcbConnection connection;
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
    std::map<xcb_randr_crtc_t, x11::SentRamp> sent;
    std::vector<xcb_randr_crtc_t> lastActiveCrtcs; // whose gamma the next poll fetches
    std::vector<xcb_randr_get_crtc_gamma_cookie_t> gammaCookies; // FetchGamma's, kept to spare an allocation
    std::uint64_t setGeneration = 0; // counts ramp loads
    std::map<std::string, xcb_atom_t> atoms; // interned by name, for this connection's server
    std::size_t requestLimit = 0; // bytes; 0: the server's own maximum

    std::atomic<std::uint64_t> roundTrips { 0 };

    std::string DisplayText() const;

    // x11display.cpp: the connection's steps for BackendBase
    bool HasConnection() const override { return connection != nullptr; }
    bool ConnectionWorks() const override { return connection && !xcb_connection_has_error(connection.get()); }
    bool Connect() override;
    void Disconnect() override;
    std::string PeerText() const override { return "the X server " + DisplayText(); }
    void ConnectExtensions(xcb_connection_t* c);
    // A new walk over an unchanged watched snapshot only fetches the gamma
    // tables again.
    void Reuse(x11::Snapshot& snap, bool walkStarts) override
    {
        if (walkStarts)
            FetchGamma(snap);
    }

    // x11randr.cpp
    x11::Snapshot Enumerate() override;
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
    // The mark beside a place's profile (on the root window for XCB_NONE).
    void RemoveMark(const ProfilePlace& place, xcb_randr_output_t output);
    std::vector<AbandonedProfile> ClearAbandoned();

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
};
