// The RandR enumeration of X11Display: outputs, their monitors' identities,
// their modes and current modes, and the gamma of the active CRTCs, all in
// as few round trips as the server allows.

#include "x11internal.h"

#include "edid/edid.h"

#include <algorithm>
#include <tuple>

using namespace x11;

namespace {

// Drops the reply of each cookie whose sequence is nonzero, so that xcb does not keep replies
// nobody will read; a zero sequence marks a request that was never sent, as SendDetails makes for
// an atom of XCB_NONE.
template <class Cookie> void Discard(xcb_connection_t* c, const std::vector<Cookie>& cookies)
{
    for (const Cookie& cookie : cookies) {
        if (cookie.sequence)
            xcb_discard_reply(c, cookie.sequence);
    }
}

// Serves both the current and the full resources reply, which carry the same lists under different
// accessors. Modes are keyed by id, so a repeated id keeps the last entry.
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
    std::vector<xcb_randr_get_output_info_cookie_t> info;
    std::vector<xcb_randr_get_output_property_cookie_t> edid;
    std::vector<xcb_randr_get_output_property_cookie_t> edidData;
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcInfo;

    // Used when the requests were sent for a resource list that turned out stale, or when the
    // resources reply failed.
    void Discard(xcb_connection_t* c) const
    {
        ::Discard(c, info);
        ::Discard(c, edid);
        ::Discard(c, edidData);
        ::Discard(c, crtcInfo);
    }
};

// Sends every request without waiting. info, edid and edidData hold one cookie per output in the
// order of res.outputs, and crtcInfo one per CRTC in the order of res.crtcs; callers pair replies
// with ids by index alone.
DetailRequests SendDetails(xcb_connection_t* c, const Resources& res, xcb_atom_t edidAtom, xcb_atom_t edidDataAtom)
{
    // Asks for offset 0 and a length of 32 four-byte units, 128 bytes, without deleting the
    // property.
    const auto property = [c](xcb_randr_output_t output, xcb_atom_t atom) {
        return atom != XCB_NONE ? xcb_randr_get_output_property(c, output, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 32, 0, 0)
                                : xcb_randr_get_output_property_cookie_t { 0 };
    };
    DetailRequests requests;
    for (xcb_randr_output_t output : res.outputs) {
        requests.info.push_back(xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME));
        requests.edid.push_back(property(output, edidAtom));
        requests.edidData.push_back(property(output, edidDataAtom));
    }
    for (xcb_randr_crtc_t crtc : res.crtcs)
        requests.crtcInfo.push_back(xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME));
    return requests;
}

// The EDID property of output i, "EDID" first, else "EDID_DATA".
XcbReply<xcb_randr_get_output_property_reply_t> TakeEdid(xcb_connection_t* c, const DetailRequests& requests,
                                                         std::size_t i)
{
    XcbReply<xcb_randr_get_output_property_reply_t> edid;
    // Both replies are always taken when sent, even when EDID already has data, so that neither
    // stays pending. EDID_DATA wins only when EDID is missing or has zero items.
    if (requests.edid[i].sequence)
        edid = Take(c, requests.edid[i], xcb_randr_get_output_property_reply);
    if (requests.edidData[i].sequence) {
        auto edidData = Take(c, requests.edidData[i], xcb_randr_get_output_property_reply);
        if (!edid || edid->num_items == 0)
            edid = std::move(edidData);
    }
    return edid;
}

void FillMonitor(OutputRecord& out, const xcb_randr_get_output_property_reply_t* edid, bool active)
{
    const std::uint8_t* edidBytes = nullptr;
    std::size_t edidSize = 0;
    // Only 8-bit data is read as EDID; any other format, or no reply, passes null and size 0, and
    // the output's name is passed along for ReadEdidIdentity.
    if (edid && edid->format == 8) {
        edidBytes = xcb_randr_get_output_property_data(edid);
        edidSize = xcb_randr_get_output_property_data_length(edid);
    }
    const MonitorIdentity id = ReadEdidIdentity(edidBytes, edidSize, out.name);
    out.hasMonitor = true;
    CopyField(out.monitor.DeviceName, (out.name + "\\Monitor0").c_str());
    CopyField(out.monitor.DeviceString, id.deviceString.c_str());
    CopyField(out.monitor.DeviceID, id.deviceId.c_str());
    CopyField(out.monitor.DeviceKey, id.deviceKey.c_str());
    out.monitor.StateFlags = active ? displayDeviceActive : 0;
}

// swapSides exchanges width and height for a CRTC turned sideways. ModeList always passes false,
// so the mode list is unrotated and only the current mode reflects rotation.
DevModeA ModeRecord(const std::string& outputName, const xcb_randr_mode_info_t& mode, std::uint32_t bitsPerPixel,
                    bool swapSides)
{
    DevModeA record;
    CopyField(record.dmDeviceName, outputName.c_str());
    record.dmFields = backend::filledModeFields;
    const bool interlace = (mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0;
    const bool doubleScan = (mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0;
    record.dmBitsPerPel = bitsPerPixel;
    record.dmPelsWidth = swapSides ? mode.height : mode.width;
    record.dmPelsHeight = swapSides ? mode.width : mode.height;
    record.dmDisplayFlags = interlace ? displayFlagInterlaced : 0;
    record.dmDisplayFrequency = ModeRefreshHz(mode.dot_clock, mode.htotal, mode.vtotal, interlace, doubleScan);
    return record;
}

auto ModeKey(const DevModeA& m)
{
    // Tuples compare field by field, so sorting by this key groups modes by depth, then width and
    // height, then refresh, then flags. Equal keys mark the duplicates ModeList drops.
    return std::make_tuple(m.dmBitsPerPel, m.dmPelsWidth, m.dmPelsHeight, m.dmDisplayFrequency, m.dmDisplayFlags);
}

// The output's modes grouped by size, then by refresh: one Resolution per
// size. Modes that differ only in timings look the same here; one is kept.
std::vector<DevModeA> ModeList(const OutputRecord& out, const xcb_randr_get_output_info_reply_t* info,
                               const Resources& res, std::uint32_t bitsPerPixel)
{
    std::vector<DevModeA> modes;
    const xcb_randr_mode_t* modeIds = xcb_randr_get_output_info_modes(info);
    for (int m = 0; m < info->num_modes; ++m) {
        // Mode ids that the output names but the resources lack are skipped.
        auto mode = res.modes.find(modeIds[m]);
        if (mode != res.modes.end())
            modes.push_back(ModeRecord(out.name, mode->second, bitsPerPixel, false));
    }
    std::sort(modes.begin(), modes.end(), [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) < ModeKey(b); });
    // std::unique removes only adjacent equals, which is why the sort comes first. For example,
    // two 1920x1080 modes that both round to 60 Hz leave one record.
    modes.erase(std::unique(modes.begin(), modes.end(),
                            [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) == ModeKey(b); }),
                modes.end());
    return modes;
}

// Stores one CRTC's gamma reply in the snapshot, reusing the table's storage.
void StoreGamma(Snapshot& snap, xcb_randr_crtc_t crtc, const xcb_randr_get_crtc_gamma_reply_t* gamma)
{
    // A missing reply, a zero size or a channel of another length erases the CRTC's table, so no
    // stale table survives.
    if (!gamma || gamma->size == 0 || xcb_randr_get_crtc_gamma_red_length(gamma) != gamma->size
        || xcb_randr_get_crtc_gamma_green_length(gamma) != gamma->size
        || xcb_randr_get_crtc_gamma_blue_length(gamma) != gamma->size) {
        snap.gamma.erase(crtc);
        return;
    }
    // operator[] creates the entry when it is absent. The table holds red, green and blue one
    // after another: with size 256 it has 768 entries, and green starts at 256 and blue at 512.
    std::vector<std::uint16_t>& table = snap.gamma[crtc];
    const std::size_t size = gamma->size;
    table.resize(3 * size);
    std::copy(xcb_randr_get_crtc_gamma_red(gamma), xcb_randr_get_crtc_gamma_red(gamma) + size, table.begin());
    std::copy(xcb_randr_get_crtc_gamma_green(gamma), xcb_randr_get_crtc_gamma_green(gamma) + size,
              table.begin() + size);
    std::copy(xcb_randr_get_crtc_gamma_blue(gamma), xcb_randr_get_crtc_gamma_blue(gamma) + size,
              table.begin() + 2 * size);
}

} // namespace

// Computes the refresh rate rounded to the nearest hertz in 64-bit, since dotClock * 2 can exceed
// 32 bits. Example: a dot clock of 148500000 with totals 2200 and 1125 gives 4950000 half dots;
// (297000000 + 2475000) / 4950000 = 60. Zero totals yield 0.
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
    return static_cast<std::uint32_t>((std::uint64_t(dotClock) * 2 + halfDots / 2) / halfDots);
}

// Linear search. The pointer stays valid only while outputs is not resized.
const OutputRecord* Snapshot::FindById(xcb_randr_output_t id) const
{
    for (const OutputRecord& output : outputs) {
        if (output.id == id)
            return &output;
    }
    return nullptr;
}

// Asks for the details of what the last resources named together with the
// resources themselves: while nothing was added or removed, an enumeration
// is one round trip. get_screen_resources_current does not make the server
// probe the hardware.
Snapshot X11Display::Impl::Enumerate()
{
    Snapshot snap;
    // Set before the connection check, so even an empty snapshot has a time.
    snap.taken = Clock::now();
    if (!EnsureConnected() || !randrUsable)
        return snap;
    xcb_connection_t* c = connection.get();

    auto resourcesCookie = xcb_randr_get_screen_resources_current(c, root);
    // Details are requested for the previous resource list and gamma for the previous active
    // CRTCs, sent together with the resources request before any reply is awaited.
    DetailRequests requests = SendDetails(c, lastResources, edidAtom, edidDataAtom);
    std::vector<xcb_randr_get_crtc_gamma_cookie_t> gammaCookies;
    for (xcb_randr_crtc_t crtc : lastActiveCrtcs)
        gammaCookies.push_back(xcb_randr_get_crtc_gamma(c, crtc));
    // Taken when the requests go out, before their replies are read.
    snap.setGeneration = setGeneration;
    // Counts each blocking wait on the server.
    ++roundTrips;
    auto current = Take(c, resourcesCookie, xcb_randr_get_screen_resources_current_reply);
    // Every pending reply is discarded before returning the empty snapshot.
    if (!current) {
        requests.Discard(c);
        Discard(c, gammaCookies);
        return snap;
    }
    Resources res
        = ReadResources(current.get(), xcb_randr_get_screen_resources_current_crtcs,
                        xcb_randr_get_screen_resources_current_outputs, xcb_randr_get_screen_resources_current_modes);
    // fullProbeDone limits the full probe to one attempt per Impl, even when it fails.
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
    // Replies are matched to ids by index, so any change in the output or CRTC lists, order
    // included, makes the early requests useless; they are discarded and sent again, which costs a
    // second round trip. Changes to modes alone need no resend.
    if (res.outputs != lastResources.outputs || res.crtcs != lastResources.crtcs) {
        requests.Discard(c);
        requests = SendDetails(c, res, edidAtom, edidDataAtom);
        ++roundTrips;
    }
    lastResources = res;

    CrtcInfos crtcInfo;
    // A failed CRTC reply is stored empty; ReadOutput then treats that CRTC as inactive.
    for (std::size_t i = 0; i < res.crtcs.size(); ++i)
        crtcInfo[res.crtcs[i]] = Take(c, requests.crtcInfo[i], xcb_randr_get_crtc_info_reply);

    for (std::size_t i = 0; i < res.outputs.size(); ++i) {
        auto info = Take(c, requests.info[i], xcb_randr_get_output_info_reply);
        // Taken before the info check so that the EDID replies are consumed even when the output
        // is skipped.
        auto edid = TakeEdid(c, requests, i);
        if (!info)
            continue; // the output went away between the two requests
        snap.outputs.push_back(ReadOutput(res.outputs[i], info.get(), edid.get(), res, crtcInfo));
    }

    std::vector<xcb_randr_crtc_t> activeCrtcs;
    // Active CRTCs are those driving an output's current mode. Each is listed once, even when
    // cloned outputs share it.
    for (const OutputRecord& out : snap.outputs) {
        if (out.hasCurrent && std::find(activeCrtcs.begin(), activeCrtcs.end(), out.crtc) == activeCrtcs.end())
            activeCrtcs.push_back(out.crtc);
    }
    // Every gamma reply is read, but a table is stored only for a CRTC that is still active. A
    // CRTC that became active in this call gets its table on the next enumeration or FetchGamma.
    for (std::size_t i = 0; i < gammaCookies.size(); ++i) {
        auto gamma = Take(c, gammaCookies[i], xcb_randr_get_crtc_gamma_reply);
        const xcb_randr_crtc_t crtc = lastActiveCrtcs[i];
        if (std::find(activeCrtcs.begin(), activeCrtcs.end(), crtc) != activeCrtcs.end())
            StoreGamma(snap, crtc, gamma.get());
    }
    snap.gammaTaken = Clock::now();
    snap.activeCrtcs = activeCrtcs;
    // Becomes the gamma request list of the next Enumerate.
    lastActiveCrtcs = std::move(activeCrtcs);
    return snap;
}

// The gamma of the snapshot's active CRTCs in one round trip. The tables keep
// their storage from one fetch to the next.
void X11Display::Impl::FetchGamma(Snapshot& snap)
{
    // Unlike Enumerate, this never reconnects. An empty activeCrtcs sends nothing but still
    // updates the times and counters.
    if (!connection || xcb_connection_has_error(connection.get()) || !randrUsable)
        return;
    xcb_connection_t* c = connection.get();
    // A member vector, cleared rather than rebuilt, so its storage is reused.
    gammaCookies.clear();
    for (xcb_randr_crtc_t crtc : snap.activeCrtcs)
        gammaCookies.push_back(xcb_randr_get_crtc_gamma(c, crtc));
    snap.setGeneration = setGeneration;
    ++roundTrips;
    for (std::size_t i = 0; i < gammaCookies.size(); ++i) {
        auto gamma = Take(c, gammaCookies[i], xcb_randr_get_crtc_gamma_reply);
        // A failed reply erases that CRTC's table.
        StoreGamma(snap, snap.activeCrtcs[i], gamma.get());
    }
    snap.gammaTaken = Clock::now();
}

OutputRecord X11Display::Impl::ReadOutput(xcb_randr_output_t id, const xcb_randr_get_output_info_reply_t* info,
                                          const xcb_randr_get_output_property_reply_t* edid, const Resources& res,
                                          const CrtcInfos& crtcInfo)
{
    OutputRecord out;
    out.id = id;
    // The name has an explicit length and no terminating null.
    out.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                    xcb_randr_get_output_info_name_length(info));
    // Sets a flag on the Impl, not on the record. Once set, nothing here clears it.
    if (out.name.compare(0, 8, "XWAYLAND") == 0)
        xwayland = true;
    out.crtc = info->crtc;

    const xcb_randr_get_crtc_info_reply_t* crtc = nullptr;
    if (info->crtc != XCB_NONE) {
        auto found = crtcInfo.find(info->crtc);
        if (found != crtcInfo.end())
            crtc = found->second.get();
    }
    // An output counts as active only when its CRTC's reply arrived and that CRTC drives a mode.
    const bool active = crtc && crtc->mode != XCB_NONE;

    CopyField(out.adapter.DeviceName, out.name.c_str());
    auto provider = outputProviders.find(id);
    // Uses the output's own provider when one is known, else soleProvider.
    CopyField(out.adapter.DeviceString,
              OutputDescription(out.name, provider != outputProviders.end() ? provider->second : soleProvider).c_str());
    CopyField(out.adapter.DeviceID, ("RANDR\\" + out.name).c_str());
    out.adapter.StateFlags = active ? displayDeviceActive : 0;
    // Only connected outputs get a monitor; hasMonitor stays false otherwise.
    if (info->connection == XCB_RANDR_CONNECTION_CONNECTED)
        FillMonitor(out, edid, active);
    out.modes = ModeList(out, info, res, bitsPerPixel);

    // Rotation by 90 or 270 degrees swaps the sides: a 1920x1080 mode rotated 90 degrees becomes
    // 1080x1920. If the CRTC's mode id is missing from the resources, hasCurrent stays false
    // although the adapter is marked active.
    if (active) {
        auto mode = res.modes.find(crtc->mode);
        if (mode != res.modes.end()) {
            const bool sideways
                = (crtc->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
            out.current = ModeRecord(out.name, mode->second, bitsPerPixel, sideways);
            out.hasCurrent = true;
        }
    }
    return out;
}
