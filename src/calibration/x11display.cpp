/*
 * Answers display-device enumeration, mode listing and gamma-ramp reads and writes for an X
 * session through xcb RandR, filling DisplayDeviceA and DevModeA records and handing out
 * device-context handles. Each public method of X11Display runs its work on Impl through Locked,
 * which holds one mutex and writes the queued notes to the log after releasing it. Enumerate
 * batches the resource, detail and gamma requests into as few round trips as it can and stores the
 * result as a per-thread Snapshot. EnumDevices and EnumSettings refresh that snapshot at index 0
 * and otherwise reuse it briefly. A context remembers an output and its last CRTC, and every ramp
 * call checks that CRTC again; ramps are resampled between 256 entries and the CRTC's own table
 * size.
 */
#include "x11display.h"

#include "app/activitylog.h"
#include "edid.h"
#include "xcbreply.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A walk that does not start at adapter 0 or mode 0 reuses the thread's last
// snapshot only while it is this young.
constexpr auto snapshotLifetime = std::chrono::milliseconds(500);
// A ramp read this soon after the same thread's enumeration answers from the
// gamma tables fetched with it, unless a ramp was set since.
constexpr auto prefetchLifetime = std::chrono::milliseconds(200);
// When a thread without a slot needs one and eight are held, SnapshotForThread evicts the snapshot
// taken longest ago.
constexpr std::size_t maxSnapshots = 8; // one per thread; threads come and go
// After a failed connect or a lost connection, EnsureConnected tries xcb_connect at most once per
// second, so a dead server does not cost a connect attempt on every call.
constexpr auto reconnectInterval = std::chrono::seconds(1);

// DEVMODE field bits for the five fields every backend fills.
constexpr std::uint32_t dmBitsPerPelField = 0x00040000;
constexpr std::uint32_t dmPelsWidthField = 0x00080000;
constexpr std::uint32_t dmPelsHeightField = 0x00100000;
constexpr std::uint32_t dmDisplayFlagsField = 0x00200000;
constexpr std::uint32_t dmDisplayFrequencyField = 0x00400000;

// Drops the replies of requests that were sent but are no longer wanted, so they do not stay
// queued on the connection. A zero sequence marks a request that was never sent, such as an EDID
// property request when its atom is missing.
template <class Cookie> void Discard(xcb_connection_t* c, const std::vector<Cookie>& cookies)
{
    for (const Cookie& cookie : cookies) {
        if (cookie.sequence)
            xcb_discard_reply(c, cookie.sequence);
    }
}

// One RandR output as an enumeration sees it. The adapter record is always filled. The monitor
// record is filled only for a connected output (hasMonitor). The mode list is sorted and
// deduplicated. The current mode is set only when the output's CRTC drives a mode (hasCurrent).
struct OutputRecord
{
    xcb_randr_output_t id = XCB_NONE;
    std::string name;
    // XCB_NONE when the output has no CRTC.
    xcb_randr_crtc_t crtc = XCB_NONE;
    DisplayDeviceA adapter;
    bool hasMonitor = false;
    DisplayDeviceA monitor;
    std::vector<DevModeA> modes;
    bool hasCurrent = false;
    DevModeA current;
};

// One enumeration's result for one thread. The taken time and setGeneration decide how long
// EnumDevices, EnumSettings and PrefetchedGamma may reuse it.
struct Snapshot
{
    std::vector<OutputRecord> outputs;
    Clock::time_point taken;
    // Gamma tables of the active CRTCs, fetched in the same round trip:
    // red, green, blue, size entries each.
    std::map<xcb_randr_crtc_t, std::vector<std::uint16_t>> gamma;
    std::uint64_t setGeneration = 0; // of the display when taken

    const OutputRecord* FindById(xcb_randr_output_t id) const
    {
        for (const OutputRecord& output : outputs) {
            if (output.id == id)
                return &output;
        }
        return nullptr;
    }

    // Matches by exact output name. A null name finds nothing.
    const OutputRecord* Find(const char* name) const
    {
        if (!name)
            return nullptr;
        for (const OutputRecord& output : outputs) {
            if (output.name == name)
                return &output;
        }
        return nullptr;
    }
};

// What a device-context handle stands for: the output fixed when the context was created, and the
// CRTC seen last.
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
    // The 256-entry ramp that was handed to SetGamma. DecodeGamma returns it while the CRTC still
    // holds native exactly.
    DeviceRampBlock block;
};

// What the screen resources name: outputs, CRTCs and modes.
struct Resources
{
    std::vector<xcb_randr_output_t> outputs;
    std::vector<xcb_randr_crtc_t> crtcs;
    // Keyed by mode id so that an output's mode ids can be looked up; a repeated id keeps its last
    // entry.
    std::map<xcb_randr_mode_t, xcb_randr_mode_info_t> modes;
};

// The full and the current screen-resources replies share one layout but have separate accessors,
// so this reads either kind through the three accessor functions passed in.
template <class Reply, class CrtcsFn, class OutputsFn, class ModesFn>
Resources ReadResources(const Reply* r, CrtcsFn crtcsOf, OutputsFn outputsOf, ModesFn modesOf)
{
    Resources res;
    const xcb_randr_crtc_t* crtcs = crtcsOf(r);
    res.crtcs.assign(crtcs, crtcs + r->num_crtcs);
    const xcb_randr_output_t* outputs = outputsOf(r);
    res.outputs.assign(outputs, outputs + r->num_outputs);
    const xcb_randr_mode_info_t* modes = modesOf(r);
    for (int i = 0; i < r->num_modes; ++i)
        res.modes[modes[i].id] = modes[i];
    return res;
}

// Requests for the details of a set of outputs and CRTCs, sent together.
struct DetailRequests
{
    // One entry per output (info, edid, edidData) or per CRTC (crtcInfo), in the order of the
    // Resources they were sent for. Enumerate pairs replies with outputs and CRTCs by index.
    std::vector<xcb_randr_get_output_info_cookie_t> info;
    std::vector<xcb_randr_get_output_property_cookie_t> edid;
    std::vector<xcb_randr_get_output_property_cookie_t> edidData;
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcInfo;

    // Used when the requests were sent for outdated lists or when the resources request failed.
    void Discard(xcb_connection_t* c) const
    {
        ::Discard(c, info);
        ::Discard(c, edid);
        ::Discard(c, edidData);
        ::Discard(c, crtcInfo);
    }
};

// The swapSides flag exchanges width and height, for a CRTC rotated by 90 or 270 degrees. The
// interlace flag becomes displayFlagInterlaced. The refresh rate comes from ModeRefreshHz.
DevModeA ModeRecord(const std::string& outputName, const xcb_randr_mode_info_t& mode, std::uint32_t bitsPerPixel,
                    bool swapSides)
{
    DevModeA record;
    CopyField(record.dmDeviceName, outputName.c_str());
    record.dmFields
        = dmBitsPerPelField | dmPelsWidthField | dmPelsHeightField | dmDisplayFlagsField | dmDisplayFrequencyField;
    const bool interlace = (mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0;
    const bool doubleScan = (mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0;
    record.dmBitsPerPel = bitsPerPixel;
    record.dmPelsWidth = swapSides ? mode.height : mode.width;
    record.dmPelsHeight = swapSides ? mode.width : mode.height;
    record.dmDisplayFlags = interlace ? displayFlagInterlaced : 0;
    record.dmDisplayFrequency = ModeRefreshHz(mode.dot_clock, mode.htotal, mode.vtotal, interlace, doubleScan);
    return record;
}

// The sort and deduplication key for modes. Bits per pixel is the same for every mode of one
// enumeration, so the effective order is width, height, refresh, then flags.
auto ModeKey(const DevModeA& m)
{
    return std::make_tuple(m.dmBitsPerPel, m.dmPelsWidth, m.dmPelsHeight, m.dmDisplayFrequency, m.dmDisplayFlags);
}

} // namespace

// Returns the refresh rate rounded to the nearest hertz, or 0 when either total is zero. Interlace
// halves the frame total and double scan doubles it.
std::uint32_t ModeRefreshHz(std::uint32_t dotClock, std::uint32_t hTotal, std::uint32_t vTotal, bool interlace,
                            bool doubleScan)
{
    // Work in half lines so that the halved interlace total stays exact.
    std::uint64_t halfDots = std::uint64_t(hTotal) * vTotal * 2;
    if (doubleScan)
        halfDots *= 2;
    if (interlace)
        halfDots /= 2;
    if (halfDots == 0)
        return 0;
    // Adding half the divisor rounds to nearest. For example, a 148500000 Hz dot clock with totals
    // 2200 and 1125 gives halfDots 4950000, and (297000000 + 2475000) / 4950000 = 60.
    return static_cast<std::uint32_t>((std::uint64_t(dotClock) * 2 + halfDots / 2) / halfDots);
}

// Linear interpolation that aligns both ends: output entry i sits at i·(srcSize−1)/(dstSize−1)
// source entries, so the first and last entries are copied exactly. An empty side leaves dst
// untouched, and a one-entry side fills dst with src[0].
void ResampleChannel(const std::uint16_t* src, std::size_t srcSize, std::uint16_t* dst, std::size_t dstSize)
{
    if (srcSize == 0 || dstSize == 0)
        return;
    if (dstSize == 1 || srcSize == 1) {
        std::fill(dst, dst + dstSize, src[0]);
        return;
    }
    const std::uint64_t steps = dstSize - 1;
    for (std::size_t i = 0; i < dstSize; ++i) {
        const std::uint64_t position = std::uint64_t(i) * (srcSize - 1);
        const std::size_t k = position / steps;
        const std::uint64_t fraction = position % steps;
        // k + 1 reaches srcSize only at the last output entry, where fraction is also zero, so
        // that entry lands exactly on the last source entry.
        if (fraction == 0 || k + 1 >= srcSize) {
            dst[i] = src[k];
        } else {
            // Rounded weighted mean of the two neighbours. Going from 256 to 1024 entries, i = 1
            // gives position 255, k = 0 and fraction 255, so the result is (src[0]·768 +
            // src[1]·255 + 511) / 1023.
            dst[i]
                = static_cast<std::uint16_t>((src[k] * (steps - fraction) + src[k + 1] * fraction + steps / 2) / steps);
        }
    }
}

// All X state behind X11Display. The public methods reach it only through Locked, so its members
// are touched under the mutex, apart from roundTrips.
struct X11Display::Impl
{
    explicit Impl(QByteArray name, bool fromEnvironment)
        : displayName(std::move(name))
        , useEnvironment(fromEnvironment)
    { }

    QByteArray displayName;
    // True when constructed without a name. The connection then passes a null name so that xcb
    // reads DISPLAY, and DisplayText reports that variable.
    bool useEnvironment;

    std::mutex mutex; // guards everything below
    XcbConnection connection;
    // Zero until the first attempt, so the first connect is never throttled.
    Clock::time_point lastConnectAttempt {};
    bool connectionLost = false; // since the last successful connect
    // Root window of the screen the connection selects; resources and providers are asked of it.
    xcb_window_t root = XCB_NONE;
    // The root depth, replaced by the bits per pixel of the pixmap format with that depth;
    // reported in every mode record.
    std::uint32_t bitsPerPixel = 0;
    // Set only by ConnectExtensions once RandR 1.2 or later answers; cleared by Disconnect.
    bool randrUsable = false;
    // Set by the XWAYLAND extension or by an output whose name starts with XWAYLAND; both ramp
    // calls then refuse.
    bool xwayland = false;
    // The full, probing resources request is made at most once per connection, and only when the
    // current resources name no CRTC.
    bool fullProbeDone = false;
    // XCB_NONE when the atom is unknown. EDID is interned and created if needed, while EDID_DATA
    // is only looked up. With XCB_NONE, Enumerate sends no property request for that atom.
    xcb_atom_t edidAtom = XCB_NONE;
    xcb_atom_t edidDataAtom = XCB_NONE;
    // The name of the first RandR provider when the server has RandR 1.4 or later, otherwise a
    // fixed text. It becomes the DeviceString of every adapter record.
    std::string adapterText;

    Resources lastResources; // what the next poll asks about before the resources arrive
    // Keyed by thread, so each caller walks its own stable list while another thread
    // re-enumerates.
    std::map<std::thread::id, Snapshot> snapshots;
    // Owns each Context. The raw pointer is the handle given out, and it stays valid until
    // ReleaseContext.
    std::map<void*, std::unique_ptr<Context>> contexts;
    // Holds only CRTCs whose table is not 256 entries long and whose last set succeeded; cleared
    // by Disconnect.
    std::map<xcb_randr_crtc_t, SentRamp> sent;
    std::vector<xcb_randr_crtc_t> lastActiveCrtcs; // whose gamma the next poll fetches
    std::uint64_t setGeneration = 0; // counts ramp loads
    std::set<std::string> reported;
    // Lines not yet written. Locked empties this after every call.
    std::vector<std::string> pendingNotes;

    // Counts waits for replies, one per batch of requests rather than one per request. It is
    // atomic so RoundTrips can read it without the mutex.
    std::atomic<std::uint64_t> roundTrips { 0 };

    // Logged once per reason for the life of this display.
    void Note(const std::string& text)
    {
        if (reported.insert(text).second)
            pendingNotes.push_back(text);
    }

    std::string DisplayText() const
    {
        // For messages: the given name, or DISPLAY as it reads at the time of the message.
        if (!useEnvironment)
            return displayName.toStdString();
        const char* env = std::getenv("DISPLAY");
        return env && *env ? std::string(env) : std::string("DISPLAY not set");
    }

    // Forgets all state tied to the old connection, because the cached resources, the gamma
    // prefetch list and the sent ramps name objects of that server. Contexts keep their output id
    // but lose their CRTC, so the next ramp call asks for it again.
    void Disconnect()
    {
        connection.reset();
        randrUsable = false;
        xwayland = false;
        lastResources = Resources();
        lastActiveCrtcs.clear();
        sent.clear();
        for (auto& entry : contexts)
            entry.second->crtc = XCB_NONE;
    }

    bool EnsureConnected();
    void ConnectExtensions(xcb_connection_t* c);
    Snapshot Enumerate();
    const Snapshot& SnapshotForThread(bool refresh);
    Context* FindContext(DeviceContextHandle dc);
    xcb_randr_crtc_t CurrentCrtc(Context& ctx, XcbReply<xcb_randr_get_crtc_gamma_reply_t>* gamma,
                                 XcbReply<xcb_randr_get_crtc_gamma_size_reply_t>* gammaSize);
    bool GetGamma(Context& ctx, DeviceRampBlock& block);
    bool PrefetchedGamma(Context& ctx, DeviceRampBlock& block);
    void DecodeGamma(xcb_randr_crtc_t crtc, std::size_t size, const std::uint16_t* const channels[3],
                     DeviceRampBlock& block) const;
    bool SetGamma(Context& ctx, const DeviceRampBlock& block);

    // Runs fn under the mutex, then writes what it noted to the log outside it.
    template <class Fn> auto Locked(Fn fn) -> decltype(fn())
    {
        std::vector<std::string> notes;
        auto result = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            auto r = fn();
            // The notes are swapped out while the lock is still held, so another thread's notes
            // never land in this batch.
            notes.swap(pendingNotes);
            return r;
        }();
        // Written after the lock is released, so logging never holds up other display calls.
        for (const std::string& note : notes) {
            LogEvent log;
            log.Timestamp() << note.c_str() << "\n\n" << Flush;
        }
        return result;
    }
};

bool X11Display::Impl::EnsureConnected()
{
    // An existing connection in an error state counts as lost.
    if (connection && !xcb_connection_has_error(connection.get()))
        return true;
    if (connection) {
        // Every loss and every return is logged, not once per run.
        pendingNotes.push_back("The connection to the X server " + DisplayText()
                               + " was lost; gamma ramps are not available.");
        // connectionLost makes the next successful connect log the return.
        Disconnect();
        connectionLost = true;
    }
    const Clock::time_point now = Clock::now();
    // Throttles only retries. A connection lost long after the last attempt reconnects at once.
    if (lastConnectAttempt != Clock::time_point {} && now - lastConnectAttempt < reconnectInterval)
        return false;
    lastConnectAttempt = now;

    int screenNumber = 0;
    // screenNumber receives the screen that the display name selects.
    XcbConnection c(xcb_connect(useEnvironment ? nullptr : displayName.constData(), &screenNumber));
    if (xcb_connection_has_error(c.get())) {
        Note("No X display (" + DisplayText() + "): gamma ramps are not available.");
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // Steps the roots iterator to that screen; rem drops to zero when the setup lists fewer
    // screens.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        Note("No X screen on " + DisplayText() + ": gamma ramps are not available.");
        return false;
    }
    root = screens.data->root;
    bitsPerPixel = screens.data->root_depth;
    // Without a pixmap format of the root depth, the depth itself stays as the bits per pixel.
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == screens.data->root_depth)
            bitsPerPixel = f.data->bits_per_pixel;
    }
    // Kept only after the screen checks have passed.
    connection = std::move(c);
    ConnectExtensions(connection.get());
    if (connectionLost) {
        pendingNotes.push_back("Connected to the X server " + DisplayText() + " again.");
        connectionLost = false;
    }
    return true;
}

void X11Display::Impl::ConnectExtensions(xcb_connection_t* c)
{
    // Cleared first, so a server whose RandR check fails leaves ramps and enumeration disabled.
    // fullProbeDone is reset so each new connection gets its own probe.
    randrUsable = false;
    fullProbeDone = false;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (!randr || !randr->present) {
        Note("The X server " + DisplayText() + " has no RandR extension: gamma ramps are not available.");
        return;
    }
    const char* edidName = "EDID";
    const char* edidDataName = "EDID_DATA";
    const char* xwaylandName = "XWAYLAND";
    // All four requests go out before any reply is awaited, which makes one round trip. Version
    // 1.6 is requested, and the reply gives the version the server actually supports.
    auto versionCookie = xcb_randr_query_version(c, 1, 6);
    auto edidCookie = xcb_intern_atom(c, 0, std::strlen(edidName), edidName);
    auto edidDataCookie = xcb_intern_atom(c, 1, std::strlen(edidDataName), edidDataName);
    auto xwaylandCookie = xcb_query_extension(c, std::strlen(xwaylandName), xwaylandName);
    ++roundTrips;
    auto version = Take(c, versionCookie, xcb_randr_query_version_reply);
    auto edid = Take(c, edidCookie, xcb_intern_atom_reply);
    auto edidData = Take(c, edidDataCookie, xcb_intern_atom_reply);
    auto xwaylandExtension = Take(c, xwaylandCookie, xcb_query_extension_reply);
    edidAtom = edid ? edid->atom : XCB_NONE;
    edidDataAtom = edidData ? edidData->atom : XCB_NONE;
    xwayland = xwaylandExtension && xwaylandExtension->present;
    // Needs RandR 1.2 or later. A lower version or a missing reply stops here with randrUsable
    // false, after the atoms and the XWayland flag are already set.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2)) {
        Note("The X server " + DisplayText() + " has no RandR 1.2: gamma ramps are not available.");
        return;
    }
    randrUsable = true;

    adapterText = "X RandR output";
    // Providers exist only from RandR 1.4. The first provider's name, when it has one, names the
    // adapter.
    if (version->major_version > 1 || version->minor_version >= 4) {
        ++roundTrips;
        auto providers = Take(c, xcb_randr_get_providers(c, root), xcb_randr_get_providers_reply);
        if (providers && providers->num_providers > 0) {
            ++roundTrips;
            auto info
                = Take(c, xcb_randr_get_provider_info(c, xcb_randr_get_providers_providers(providers.get())[0], 0),
                       xcb_randr_get_provider_info_reply);
            if (info && xcb_randr_get_provider_info_name_length(info.get()) > 0) {
                adapterText = std::string(xcb_randr_get_provider_info_name(info.get()),
                                          xcb_randr_get_provider_info_name_length(info.get()));
            }
        }
    }
}

Snapshot X11Display::Impl::Enumerate()
{
    Snapshot snap;
    // Set before connecting, so a failed or empty enumeration is also reused for snapshotLifetime.
    snap.taken = Clock::now();
    // With no connection or no RandR the snapshot has no outputs, so every enumeration index is
    // past the end.
    if (!EnsureConnected() || !randrUsable)
        return snap;
    xcb_connection_t* c = connection.get();

    // Ask for the details of what the last resources named together with the
    // resources themselves: while nothing was added or removed, a poll is one
    // round trip. get_screen_resources_current does not make the server probe.
    const auto sendDetails = [&](const Resources& res) {
        DetailRequests requests;
        for (xcb_randr_output_t output : res.outputs) {
            requests.info.push_back(xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME));
            requests.edid.push_back(edidAtom != XCB_NONE ? xcb_randr_get_output_property(
                                        c, output, edidAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 32, 0, 0)
                                                         : xcb_randr_get_output_property_cookie_t { 0 });
            requests.edidData.push_back(edidDataAtom != XCB_NONE ? xcb_randr_get_output_property(
                                            c, output, edidDataAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 32, 0, 0)
                                                                 : xcb_randr_get_output_property_cookie_t { 0 });
        }
        for (xcb_randr_crtc_t crtc : res.crtcs)
            requests.crtcInfo.push_back(xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME));
        return requests;
    };

    auto resourcesCookie = xcb_randr_get_screen_resources_current(c, root);
    DetailRequests requests = sendDetails(lastResources);
    std::vector<xcb_randr_get_crtc_gamma_cookie_t> gammaCookies;
    for (xcb_randr_crtc_t crtc : lastActiveCrtcs)
        gammaCookies.push_back(xcb_randr_get_crtc_gamma(c, crtc));
    // The gamma fetched below belongs to this generation. A later SetGamma makes it stale for
    // PrefetchedGamma.
    snap.setGeneration = setGeneration;
    ++roundTrips;
    auto current = Take(c, resourcesCookie, xcb_randr_get_screen_resources_current_reply);
    // A failed resources request leaves the snapshot empty. The replies already requested are
    // discarded so they do not stay queued.
    if (!current) {
        requests.Discard(c);
        Discard(c, gammaCookies);
        return snap;
    }
    Resources res
        = ReadResources(current.get(), xcb_randr_get_screen_resources_current_crtcs,
                        xcb_randr_get_screen_resources_current_outputs, xcb_randr_get_screen_resources_current_modes);
    if (res.crtcs.empty() && !fullProbeDone) {
        // Some drivers fill the current resources only after one full probe.
        fullProbeDone = true;
        ++roundTrips;
        auto full = Take(c, xcb_randr_get_screen_resources(c, root), xcb_randr_get_screen_resources_reply);
        if (full) {
            res = ReadResources(full.get(), xcb_randr_get_screen_resources_crtcs,
                                xcb_randr_get_screen_resources_outputs, xcb_randr_get_screen_resources_modes);
        }
    }
    // The details were requested for the previous lists. When the output or CRTC lists changed,
    // including on the first poll when lastResources is empty, they are dropped and requested
    // again, at the cost of a second round trip.
    if (res.outputs != lastResources.outputs || res.crtcs != lastResources.crtcs) {
        requests.Discard(c);
        requests = sendDetails(res);
        ++roundTrips;
    }
    lastResources = res;

    std::map<xcb_randr_crtc_t, XcbReply<xcb_randr_get_crtc_info_reply_t>> crtcInfo;
    // requests.crtcInfo is indexed like res.crtcs, because the requests were sent for exactly
    // these lists.
    for (std::size_t i = 0; i < res.crtcs.size(); ++i)
        crtcInfo[res.crtcs[i]] = Take(c, requests.crtcInfo[i], xcb_randr_get_crtc_info_reply);

    for (std::size_t i = 0; i < res.outputs.size(); ++i) {
        auto info = Take(c, requests.info[i], xcb_randr_get_output_info_reply);
        XcbReply<xcb_randr_get_output_property_reply_t> edid;
        // A zero sequence means the atom is missing and nothing was sent.
        if (requests.edid[i].sequence)
            edid = Take(c, requests.edid[i], xcb_randr_get_output_property_reply);
        if (requests.edidData[i].sequence) {
            auto edidData = Take(c, requests.edidData[i], xcb_randr_get_output_property_reply);
            // EDID wins, and EDID_DATA is used only when EDID is missing or empty. Both replies
            // are taken either way so that neither stays queued.
            if (!edid || edid->num_items == 0)
                edid = std::move(edidData);
        }
        if (!info)
            continue; // the output went away between the two requests

        OutputRecord out;
        out.id = res.outputs[i];
        out.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                        xcb_randr_get_output_info_name_length(info.get()));
        // Marks the server as XWayland even when the extension query did not; the flag stays set
        // until the next disconnect.
        if (out.name.compare(0, 8, "XWAYLAND") == 0)
            xwayland = true;
        out.crtc = info->crtc;

        const xcb_randr_get_crtc_info_reply_t* crtc = nullptr;
        if (info->crtc != XCB_NONE) {
            auto found = crtcInfo.find(info->crtc);
            if (found != crtcInfo.end())
                crtc = found->second.get();
        }
        // Active means the output's CRTC is in this reply and drives a mode; a CRTC with no mode
        // counts as inactive.
        const bool active = crtc && crtc->mode != XCB_NONE;

        CopyField(out.adapter.DeviceName, out.name.c_str());
        CopyField(out.adapter.DeviceString, adapterText.c_str());
        CopyField(out.adapter.DeviceID, ("RANDR\\" + out.name).c_str());
        out.adapter.StateFlags = active ? displayDeviceActive : 0;

        // Only connected outputs get a monitor record. EDID bytes are passed only for an 8-bit
        // property; otherwise ReadEdidIdentity gets null, size 0 and the output name.
        if (info->connection == XCB_RANDR_CONNECTION_CONNECTED) {
            out.hasMonitor = true;
            const std::uint8_t* edidBytes = nullptr;
            std::size_t edidSize = 0;
            if (edid && edid->format == 8) {
                edidBytes = xcb_randr_get_output_property_data(edid.get());
                edidSize = xcb_randr_get_output_property_data_length(edid.get());
            }
            const MonitorIdentity id = ReadEdidIdentity(edidBytes, edidSize, out.name);
            CopyField(out.monitor.DeviceName, (out.name + "\\Monitor0").c_str());
            CopyField(out.monitor.DeviceString, id.deviceString.c_str());
            CopyField(out.monitor.DeviceID, id.deviceId.c_str());
            CopyField(out.monitor.DeviceKey, id.deviceKey.c_str());
            out.monitor.StateFlags = active ? displayDeviceActive : 0;
        }

        const xcb_randr_mode_t* modeIds = xcb_randr_get_output_info_modes(info.get());
        // Mode ids missing from the resources' mode map are skipped.
        for (int m = 0; m < info->num_modes; ++m) {
            auto mode = res.modes.find(modeIds[m]);
            if (mode != res.modes.end())
                out.modes.push_back(ModeRecord(out.name, mode->second, bitsPerPixel, false));
        }
        // Grouped by size, then by refresh: one Resolution per size. Modes
        // that differ only in timings look the same here; keep one.
        std::sort(out.modes.begin(), out.modes.end(),
                  [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) < ModeKey(b); });
        out.modes.erase(std::unique(out.modes.begin(), out.modes.end(),
                                    [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) == ModeKey(b); }),
                        out.modes.end());

        // The current mode comes from the CRTC and has its sides swapped for a 90 or 270 degree
        // rotation, so on a rotated output it can match no entry of modes.
        if (active) {
            auto mode = res.modes.find(crtc->mode);
            if (mode != res.modes.end()) {
                const bool sideways
                    = (crtc->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
                out.current = ModeRecord(out.name, mode->second, bitsPerPixel, sideways);
                out.hasCurrent = true;
            }
        }
        snap.outputs.push_back(std::move(out));
    }

    // Collects the CRTCs of outputs that have a current mode, each listed once even when several
    // outputs share it. The next poll requests gamma for these.
    std::vector<xcb_randr_crtc_t> activeCrtcs;
    for (const OutputRecord& out : snap.outputs) {
        if (out.hasCurrent && std::find(activeCrtcs.begin(), activeCrtcs.end(), out.crtc) == activeCrtcs.end())
            activeCrtcs.push_back(out.crtc);
    }
    // These replies belong to the previous poll's active CRTCs. A table is kept only when its CRTC
    // is still active now and all three channels hold size entries, so PrefetchedGamma never reads
    // a short table.
    for (std::size_t i = 0; i < gammaCookies.size(); ++i) {
        auto gamma = Take(c, gammaCookies[i], xcb_randr_get_crtc_gamma_reply);
        const xcb_randr_crtc_t crtc = lastActiveCrtcs[i];
        if (!gamma || gamma->size == 0 || std::find(activeCrtcs.begin(), activeCrtcs.end(), crtc) == activeCrtcs.end()
            || xcb_randr_get_crtc_gamma_red_length(gamma.get()) != gamma->size
            || xcb_randr_get_crtc_gamma_green_length(gamma.get()) != gamma->size
            || xcb_randr_get_crtc_gamma_blue_length(gamma.get()) != gamma->size) {
            continue;
        }
        // Stored as red, green, then blue, 3 × size entries in all.
        std::vector<std::uint16_t>& table = snap.gamma[crtc];
        table.reserve(3 * gamma->size);
        table.insert(table.end(), xcb_randr_get_crtc_gamma_red(gamma.get()),
                     xcb_randr_get_crtc_gamma_red(gamma.get()) + gamma->size);
        table.insert(table.end(), xcb_randr_get_crtc_gamma_green(gamma.get()),
                     xcb_randr_get_crtc_gamma_green(gamma.get()) + gamma->size);
        table.insert(table.end(), xcb_randr_get_crtc_gamma_blue(gamma.get()),
                     xcb_randr_get_crtc_gamma_blue(gamma.get()) + gamma->size);
    }
    lastActiveCrtcs = std::move(activeCrtcs);
    return snap;
}

// Reuses the calling thread's snapshot while it is younger than snapshotLifetime, unless refresh
// is asked; otherwise it enumerates again. Callers use the returned reference only inside the same
// Locked call.
const Snapshot& X11Display::Impl::SnapshotForThread(bool refresh)
{
    const std::thread::id self = std::this_thread::get_id();
    auto found = snapshots.find(self);
    if (found != snapshots.end() && !refresh && Clock::now() - found->second.taken < snapshotLifetime)
        return found->second;
    Snapshot fresh = Enumerate();
    // Evicts only when this thread has no slot yet and the map is full. The oldest slot belongs to
    // another thread, which then enumerates again on its next call.
    if (found == snapshots.end() && snapshots.size() >= maxSnapshots) {
        auto oldest = std::min_element(snapshots.begin(), snapshots.end(),
                                       [](const auto& a, const auto& b) { return a.second.taken < b.second.taken; });
        snapshots.erase(oldest);
    }
    Snapshot& slot = snapshots[self];
    slot = std::move(fresh);
    return slot;
}

// Unknown or released handles give null, and the ramp calls then return false.
Context* X11Display::Impl::FindContext(DeviceContextHandle dc)
{
    auto found = contexts.find(dc);
    return found == contexts.end() ? nullptr : found->second.get();
}

// The output's CRTC now. The request for the gamma (or its size) of the CRTC
// seen last time goes out with the output query, so an unchanged assignment
// costs one round trip; a changed one asks again.
xcb_randr_crtc_t X11Display::Impl::CurrentCrtc(Context& ctx, XcbReply<xcb_randr_get_crtc_gamma_reply_t>* gamma,
                                               XcbReply<xcb_randr_get_crtc_gamma_size_reply_t>* gammaSize)
{
    xcb_connection_t* c = connection.get();
    auto infoCookie = xcb_randr_get_output_info(c, ctx.output, XCB_CURRENT_TIME);
    const xcb_randr_crtc_t guess = ctx.crtc;
    xcb_randr_get_crtc_gamma_cookie_t gammaCookie { 0 };
    xcb_randr_get_crtc_gamma_size_cookie_t sizeCookie { 0 };
    // With no CRTC seen last time, only the output query goes out.
    if (guess != XCB_NONE) {
        if (gamma)
            gammaCookie = xcb_randr_get_crtc_gamma(c, guess);
        else
            sizeCookie = xcb_randr_get_crtc_gamma_size(c, guess);
    }
    ++roundTrips;
    auto info = Take(c, infoCookie, xcb_randr_get_output_info_reply);
    const xcb_randr_crtc_t crtc = info ? info->crtc : XCB_NONE;
    // The early gamma reply is used only when the output still reports the CRTC that was guessed.
    if (crtc != XCB_NONE && crtc == guess) {
        if (gamma)
            *gamma = Take(c, gammaCookie, xcb_randr_get_crtc_gamma_reply);
        else
            *gammaSize = Take(c, sizeCookie, xcb_randr_get_crtc_gamma_size_reply);
    } else {
        // The reply for a stale CRTC is discarded, and the real CRTC is queried in a second round
        // trip.
        if (gammaCookie.sequence)
            xcb_discard_reply(c, gammaCookie.sequence);
        if (sizeCookie.sequence)
            xcb_discard_reply(c, sizeCookie.sequence);
        if (crtc != XCB_NONE) {
            ++roundTrips;
            if (gamma)
                *gamma = Take(c, xcb_randr_get_crtc_gamma(c, crtc), xcb_randr_get_crtc_gamma_reply);
            else
                *gammaSize = Take(c, xcb_randr_get_crtc_gamma_size(c, crtc), xcb_randr_get_crtc_gamma_size_reply);
        }
    }
    // Stored even when it is XCB_NONE, so the next call sends no early gamma request.
    ctx.crtc = crtc;
    return crtc;
}

// Reads the context's CRTC ramp as 256 entries per channel: from this thread's prefetched table
// when it is fresh, otherwise from the server through CurrentCrtc. Returns false without a
// connection, RandR, a CRTC or a table of the expected size.
bool X11Display::Impl::GetGamma(Context& ctx, DeviceRampBlock& block)
{
    if (!EnsureConnected() || !randrUsable)
        return false;
    if (xwayland) {
        // XWayland takes and returns any ramp without changing the screen.
        Note("XWayland on " + DisplayText() + " does not apply gamma ramps: gamma ramps are not available.");
        return false;
    }
    // Tried only after the XWayland check, so a prefetched table is never returned under XWayland.
    if (PrefetchedGamma(ctx, block))
        return true;
    XcbReply<xcb_randr_get_crtc_gamma_reply_t> gamma;
    const xcb_randr_crtc_t crtc = CurrentCrtc(ctx, &gamma, nullptr);
    if (crtc == XCB_NONE || !gamma)
        return false;
    const std::size_t size = gamma->size;
    if (size == 0) {
        Note("The CRTC of " + ctx.name + " has no gamma ramp (gamma size 0): gamma ramps are not available there.");
        return false;
    }
    // Each channel must hold size entries before it is read as such.
    if (static_cast<std::size_t>(xcb_randr_get_crtc_gamma_red_length(gamma.get())) != size
        || static_cast<std::size_t>(xcb_randr_get_crtc_gamma_green_length(gamma.get())) != size
        || static_cast<std::size_t>(xcb_randr_get_crtc_gamma_blue_length(gamma.get())) != size) {
        return false;
    }
    const std::uint16_t* const channels[3]
        = { xcb_randr_get_crtc_gamma_red(gamma.get()), xcb_randr_get_crtc_gamma_green(gamma.get()),
            xcb_randr_get_crtc_gamma_blue(gamma.get()) };
    DecodeGamma(crtc, size, channels, block);
    return true;
}

// The gamma fetched with this thread's last enumeration, when that was a
// moment ago and no ramp was loaded since: the loop's lock check then costs
// no round trip of its own.
bool X11Display::Impl::PrefetchedGamma(Context& ctx, DeviceRampBlock& block)
{
    auto found = snapshots.find(std::this_thread::get_id());
    if (found == snapshots.end())
        return false;
    const Snapshot& snap = found->second;
    // Every SetGamma since the snapshot was taken has increased setGeneration, so a ramp just
    // loaded is never answered from the old table.
    if (snap.setGeneration != setGeneration || Clock::now() - snap.taken >= prefetchLifetime)
        return false;
    const OutputRecord* output = snap.FindById(ctx.output);
    // Only CRTCs of outputs with a current mode had their gamma fetched.
    if (!output || !output->hasCurrent)
        return false;
    auto table = snap.gamma.find(output->crtc);
    if (table == snap.gamma.end())
        return false;
    const std::size_t size = table->second.size() / 3;
    const std::uint16_t* const channels[3]
        = { table->second.data(), table->second.data() + size, table->second.data() + 2 * size };
    // Also updates the context's CRTC, as CurrentCrtc would.
    ctx.crtc = output->crtc;
    DecodeGamma(output->crtc, size, channels, block);
    return true;
}

void X11Display::Impl::DecodeGamma(xcb_randr_crtc_t crtc, std::size_t size, const std::uint16_t* const channels[3],
                                   DeviceRampBlock& block) const
{
    // At 256 entries per channel the table is the block itself, red then green then blue.
    if (size == 256) {
        for (int ch = 0; ch < 3; ++ch)
            std::copy(channels[ch], channels[ch] + 256, block.begin() + 256 * ch);
        return;
    }
    // 256 -> size -> 256 is not exact: while the CRTC still holds what we sent,
    // answer with the ramp it was made from.
    auto last = sent.find(crtc);
    if (last != sent.end() && last->second.native.size() == 3 * size
        && std::equal(channels[0], channels[0] + size, last->second.native.begin())
        && std::equal(channels[1], channels[1] + size, last->second.native.begin() + size)
        && std::equal(channels[2], channels[2] + size, last->second.native.begin() + 2 * size)) {
        block = last->second.block;
        return;
    }
    // Otherwise resample down to 256 entries, for example from a 1024-entry table set by another
    // program.
    for (int ch = 0; ch < 3; ++ch)
        ResampleChannel(channels[ch], size, block.data() + 256 * ch, 256);
}

// Resamples the 256-entry block to the CRTC's table size and sends it as a checked request.
// Waiting for the check costs one round trip beyond CurrentCrtc.
bool X11Display::Impl::SetGamma(Context& ctx, const DeviceRampBlock& block)
{
    if (!EnsureConnected() || !randrUsable)
        return false;
    if (xwayland) {
        Note("XWayland on " + DisplayText() + " does not apply gamma ramps: gamma ramps are not available.");
        return false;
    }
    XcbReply<xcb_randr_get_crtc_gamma_size_reply_t> gammaSize;
    const xcb_randr_crtc_t crtc = CurrentCrtc(ctx, nullptr, &gammaSize);
    if (crtc == XCB_NONE || !gammaSize)
        return false;
    const std::size_t size = gammaSize->size;
    if (size == 0) {
        Note("The CRTC of " + ctx.name + " has no gamma ramp (gamma size 0): gamma ramps are not available there.");
        return false;
    }
    // Increased before sending, even when the set then fails, so no prefetched table older than
    // this attempt is used.
    ++setGeneration;
    std::vector<std::uint16_t> native(3 * size);
    for (int ch = 0; ch < 3; ++ch)
        ResampleChannel(block.data() + 256 * ch, 256, native.data() + size * ch, size);
    xcb_connection_t* c = connection.get();
    auto cookie = xcb_randr_set_crtc_gamma_checked(c, crtc, size, native.data(), native.data() + size,
                                                   native.data() + 2 * size);
    ++roundTrips;
    // Waits until the server has handled the request. It returns an error, which the caller frees,
    // or null.
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    const bool ok = error == nullptr;
    std::free(error);
    if (!ok) {
        // After a failed set the CRTC may not hold the ramp, so the sent ramp is forgotten.
        sent.erase(crtc);
        return false;
    }
    // Only tables that are not 256 entries long need the original block kept; a 256-entry table
    // reads back exactly.
    if (size != 256)
        sent[crtc] = SentRamp { std::move(native), block };
    else
        sent.erase(crtc);
    return true;
}

// No connection is made here; the first call connects, reading DISPLAY at that time.
X11Display::X11Display()
    : d(std::make_unique<Impl>(QByteArray(), true))
{ }

// Connects to the given display name instead of DISPLAY.
X11Display::X11Display(const QByteArray& displayName)
    : d(std::make_unique<Impl>(displayName, false))
{ }

X11Display::~X11Display() = default;

// A null deviceName lists adapters: index 0 enumerates again and higher indices walk that
// snapshot. A device name asks for its monitor, which exists only at index 0 and only for a
// connected output.
bool X11Display::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    return d->Locked([&] {
        if (!deviceName) {
            const Snapshot& snap = d->SnapshotForThread(index == 0);
            if (index >= snap.outputs.size())
                return false;
            out = snap.outputs[index].adapter;
            return true;
        }
        const OutputRecord* output = d->SnapshotForThread(false).Find(deviceName);
        if (!output || !output->hasMonitor || index != 0)
            return false;
        out = output->monitor;
        return true;
    });
}

// Mode index 0 enumerates again. enumCurrentSettings returns the current mode and clears out when
// the output has none. Other indices walk the sorted, deduplicated mode list.
bool X11Display::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    return d->Locked([&] {
        const OutputRecord* output = d->SnapshotForThread(modeIndex == 0).Find(deviceName);
        if (!output)
            return false;
        if (modeIndex == enumCurrentSettings) {
            if (!output->hasCurrent) {
                out = DevModeA();
                return false;
            }
            out = output->current;
            return true;
        }
        if (modeIndex >= output->modes.size())
            return false;
        out = output->modes[modeIndex];
        return true;
    });
}

// Looks the name up in the thread's snapshot, reused when recent, and records the output and its
// CRTC. Returns null for an unknown name. The handle is the Context's address.
DeviceContextHandle X11Display::CreateContext(const char* deviceName)
{
    return d->Locked([&]() -> DeviceContextHandle {
        const OutputRecord* output = d->SnapshotForThread(false).Find(deviceName);
        if (!output)
            return nullptr;
        auto context = std::make_unique<Context>();
        context->output = output->id;
        context->name = output->name;
        context->crtc = output->crtc;
        DeviceContextHandle handle = context.get();
        d->contexts[handle] = std::move(context);
        return handle;
    });
}

void X11Display::ReleaseContext(DeviceContextHandle dc)
{
    // Erasing an unknown handle does nothing. The count is returned only to give Locked a value.
    d->Locked([&] { return d->contexts.erase(dc); });
}

bool X11Display::GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block)
{
    return d->Locked([&] {
        Context* ctx = d->FindContext(dc);
        return ctx && d->GetGamma(*ctx, block);
    });
}

bool X11Display::SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block)
{
    return d->Locked([&] {
        Context* ctx = d->FindContext(dc);
        return ctx && d->SetGamma(*ctx, block);
    });
}

std::uint64_t X11Display::RoundTrips() const
{
    // A relaxed read outside the mutex. It is only a count and is ordered with nothing else.
    return d->roundTrips.load(std::memory_order_relaxed);
}
