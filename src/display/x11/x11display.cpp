/*
 * Connects an X11Display to its X server and forwards its public calls to the Impl. Connect opens
 * the named display, or the one $DISPLAY names, then picks the screen, root window and pixel size,
 * and ConnectExtensions probes RandR's version, the EDID atoms, XWayland and the RandR providers.
 * Disconnect drops everything tied to the connection so that a later Connect starts fresh. The
 * gamma, lookup and watch calls run their work inside Locked, so they are serialized with each
 * other on the one connection.
 */
#include "x11internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace x11;

std::string X11Display::Impl::DisplayText() const
{
    // With a given name, that name is reported; otherwise the current $DISPLAY value, or a
    // placeholder text when it is unset or empty, so the log messages always name something.
    if (!useEnvironment)
        return displayName.toStdString();
    const char* env = std::getenv("DISPLAY");
    return env && *env ? std::string(env) : std::string("DISPLAY not set");
}

void X11Display::Impl::Disconnect()
{
    // Atoms, sent ramps and the resource cache belong to this server connection and are cleared
    // with it; the contexts survive, but their CRTC guess is reset so the next gamma call looks
    // the CRTC up without a stale guess.
    connection.reset();
    randrUsable = false;
    xwayland = false;
    lastResources = Resources();
    lastActiveCrtcs.clear();
    sent.clear();
    atoms.clear();
    for (auto& entry : contexts)
        entry.second->crtc = XCB_NONE;
}

bool X11Display::Impl::Connect()
{
    int screenNumber = 0;
    // A null name makes xcb read $DISPLAY itself; screenNumber receives the screen part of the
    // name, e.g. 1 for ":0.1".
    XcbConnection c(xcb_connect(useEnvironment ? nullptr : displayName.constData(), &screenNumber));
    if (xcb_connection_has_error(c.get())) {
        Note("No X display (" + DisplayText() + "): gamma ramps are not available.");
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // Steps to the requested screen; when the server has fewer screens, rem reaches 0 and the
    // check below fails.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        Note("No X screen on " + DisplayText() + ": gamma ramps are not available.");
        return false;
    }
    root = screens.data->root;
    // The root depth stands in when no pixmap format lists that depth; a matching format replaces
    // it with its bits_per_pixel.
    bitsPerPixel = screens.data->root_depth;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == screens.data->root_depth)
            bitsPerPixel = f.data->bits_per_pixel;
    }
    // The connection is stored only after the screen checks pass, so HasConnection stays false
    // after any failure above.
    connection = std::move(c);
    ConnectExtensions(connection.get());
    return true;
}

void X11Display::Impl::ConnectExtensions(xcb_connection_t* c)
{
    // Reset first, so a reconnect to a server without RandR does not keep the previous server's
    // flags.
    randrUsable = false;
    randrMonitors = false;
    fullProbeDone = false;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (!randr || !randr->present) {
        Note("The X server " + DisplayText() + " has no RandR extension: gamma ramps are not available.");
        return;
    }
    const char* edidName = "EDID";
    const char* edidDataName = "EDID_DATA";
    const char* xwaylandName = "XWAYLAND";
    // All four requests go out before any reply is read, so they cost a single counted round trip.
    auto versionCookie = xcb_randr_query_version(c, 1, 6);
    auto edidCookie = xcb_intern_atom(c, 0, std::strlen(edidName), edidName);
    // only_if_exists is 1 here: EDID_DATA comes back as XCB_NONE unless the server already knows
    // it, while EDID is created if needed.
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
    // RandR 1.2 is the minimum: 1.1 is refused, 1.2 and 2.0 pass.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2)) {
        Note("The X server " + DisplayText() + " has no RandR 1.2: gamma ramps are not available.");
        return;
    }
    randrUsable = true;
    randrMonitors = version->major_version > 1 || version->minor_version >= 5;

    // The providers (RandR 1.4: one per GPU driver) name the driver behind
    // each output. Outputs made later (DisplayPort MST) are in no list yet.
    outputProviders.clear();
    soleProvider.clear();
    // Providers exist from RandR 1.4 on; older servers leave both provider maps empty.
    if (version->major_version > 1 || version->minor_version >= 4) {
        ++roundTrips;
        auto providers = Take(c, xcb_randr_get_providers(c, root), xcb_randr_get_providers_reply);
        const int count = providers ? xcb_randr_get_providers_providers_length(providers.get()) : 0;
        std::vector<xcb_randr_get_provider_info_cookie_t> cookies;
        // Every provider-info request is sent before the first reply is taken; with no providers
        // there is no second round trip.
        for (int i = 0; i < count; ++i)
            cookies.push_back(xcb_randr_get_provider_info(c, xcb_randr_get_providers_providers(providers.get())[i],
                                                          XCB_CURRENT_TIME));
        if (count > 0)
            ++roundTrips;
        for (int i = 0; i < count; ++i) {
            auto info = Take(c, cookies[std::size_t(i)], xcb_randr_get_provider_info_reply);
            if (!info)
                continue;
            const std::string name(xcb_randr_get_provider_info_name(info.get()),
                                   xcb_randr_get_provider_info_name_length(info.get()));
            const xcb_randr_output_t* outputs = xcb_randr_get_provider_info_outputs(info.get());
            for (int k = 0; k < xcb_randr_get_provider_info_outputs_length(info.get()); ++k)
                outputProviders.emplace(outputs[k], name);
            // Set only when the server lists exactly one provider, even if that provider names no
            // outputs.
            if (count == 1)
                soleProvider = name;
        }
    }
}

std::string OutputDescription(const std::string& outputName, const std::string& provider)
{
    // E.g. ("DP-1", "amdgpu") gives "DP-1 on amdgpu", ("DP-1", "") gives "X RandR output DP-1",
    // and an empty output name gives "X RandR output".
    std::string text = outputName.empty() ? "X RandR output"
        : provider.empty()                ? "X RandR output " + outputName
                                          : outputName + " on " + provider;
    // Tree.txt stores it as one line: the server's names must not break it.
    for (char& c : text) {
        // Every byte below 0x20 and DEL becomes '?'; bytes from 0x80 up are kept.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return text;
}

// The empty name is unused: useEnvironment makes Connect pass a null name.
X11Display::X11Display()
    : d(std::make_unique<Impl>(QByteArray(), true))
{ }

X11Display::X11Display(const QByteArray& displayName)
    : d(std::make_unique<Impl>(displayName, false))
{ }

X11Display::~X11Display() = default;

bool X11Display::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    return d->EnumDevices(deviceName, index, out);
}

bool X11Display::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    return d->EnumSettings(deviceName, modeIndex, out);
}

DeviceContextHandle X11Display::CreateContext(const char* deviceName)
{
    return d->CreateContext(deviceName);
}

void X11Display::ReleaseContext(DeviceContextHandle dc)
{
    d->ReleaseContext(dc);
}

bool X11Display::GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block)
{
    // Locked returns the lambda's result; a handle FindContext does not know yields false without
    // touching the server.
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

std::uintptr_t X11Display::GammaTableOf(DeviceContextHandle dc)
{
    return d->Locked([&]() -> std::uintptr_t {
        const Context* ctx = d->FindContext(dc);
        if (!ctx)
            return 0;
        // Without a snapshot of this thread, the context's last seen CRTC answers; with one, the
        // snapshot's CRTC, or 0 for an output missing from it or driving none.
        const Snapshot* snap = d->ThreadSnapshot();
        if (!snap)
            return ctx->crtc;
        const OutputRecord* output = snap->FindById(ctx->output);
        return output && output->hasCurrent ? output->crtc : 0;
    });
}

bool X11Display::FetchGammaIfUnchanged()
{
    return d->Locked([&] {
        // A null snapshot means there is nothing watched or the configuration changed, and no
        // gamma is fetched.
        Snapshot* snap = d->UnchangedWatchedSnapshot();
        if (!snap)
            return false;
        d->FetchGamma(*snap);
        return true;
    });
}

bool X11Display::ConfigurationUnchanged()
{
    return d->Locked([&] { return d->UnchangedWatchedSnapshot() != nullptr; });
}

std::uint64_t X11Display::RoundTrips() const
{
    // Relaxed is enough: the count orders nothing else.
    return d->roundTrips.load(std::memory_order_relaxed);
}
