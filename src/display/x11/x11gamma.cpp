// Gamma read and write of X11Display: the CRTC behind a device context, the
// lock check's prefetched tables, and resampling between our 256 entries and
// the CRTC's table size.

#include "x11internal.h"

#include <algorithm>
#include <cstdlib>

using namespace x11;

bool X11Display::Impl::GammaAvailable()
{
    if (!EnsureConnected() || !randrUsable)
        return false;
    if (xwayland) {
        // XWayland takes and returns any ramp without changing the screen.
        Note("XWayland on " + DisplayText() + " does not apply gamma ramps: gamma ramps are not available.");
        return false;
    }
    return true;
}

bool X11Display::Impl::GammaSizeUsable(const Context& ctx, std::size_t size)
{
    if (size == 0) {
        Note("The CRTC of " + ctx.name + " has no gamma ramp (gamma size 0): gamma ramps are not available there.");
        return false;
    }
    return true;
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
    if (guess != XCB_NONE) {
        if (gamma)
            gammaCookie = xcb_randr_get_crtc_gamma(c, guess);
        else
            sizeCookie = xcb_randr_get_crtc_gamma_size(c, guess);
    }
    ++roundTrips;
    auto info = Take(c, infoCookie, xcb_randr_get_output_info_reply);
    const xcb_randr_crtc_t crtc = info ? info->crtc : XCB_NONE;
    if (crtc != XCB_NONE && crtc == guess) {
        if (gamma)
            *gamma = Take(c, gammaCookie, xcb_randr_get_crtc_gamma_reply);
        else
            *gammaSize = Take(c, sizeCookie, xcb_randr_get_crtc_gamma_size_reply);
    } else {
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
    ctx.crtc = crtc;
    return crtc;
}

bool X11Display::Impl::GetGamma(Context& ctx, DeviceRampBlock& block)
{
    if (!GammaAvailable())
        return false;
    if (PrefetchedGamma(ctx, block))
        return true;
    XcbReply<xcb_randr_get_crtc_gamma_reply_t> gamma;
    const xcb_randr_crtc_t crtc = CurrentCrtc(ctx, &gamma, nullptr);
    if (crtc == XCB_NONE || !gamma)
        return false;
    const std::size_t size = gamma->size;
    if (!GammaSizeUsable(ctx, size))
        return false;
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
    const Snapshot* found = ThreadSnapshot();
    if (!found)
        return false;
    const Snapshot& snap = *found;
    if (snap.setGeneration != setGeneration || Clock::now() - snap.gammaTaken >= prefetchLifetime)
        return false;
    const OutputRecord* output = snap.FindById(ctx.output);
    if (!output || !output->hasCurrent)
        return false;
    auto table = snap.gamma.find(output->crtc);
    if (table == snap.gamma.end())
        return false;
    const std::size_t size = table->second.size() / 3;
    const std::uint16_t* const channels[3]
        = { table->second.data(), table->second.data() + size, table->second.data() + 2 * size };
    ctx.crtc = output->crtc;
    DecodeGamma(output->crtc, size, channels, block);
    return true;
}

void X11Display::Impl::DecodeGamma(xcb_randr_crtc_t crtc, std::size_t size, const std::uint16_t* const channels[3],
                                   DeviceRampBlock& block) const
{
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
    for (int ch = 0; ch < 3; ++ch)
        ResampleChannel(channels[ch], size, block.data() + 256 * ch, 256);
}

bool X11Display::Impl::SetGamma(Context& ctx, const DeviceRampBlock& block)
{
    if (!GammaAvailable())
        return false;
    XcbReply<xcb_randr_get_crtc_gamma_size_reply_t> gammaSize;
    const xcb_randr_crtc_t crtc = CurrentCrtc(ctx, nullptr, &gammaSize);
    if (crtc == XCB_NONE || !gammaSize)
        return false;
    const std::size_t size = gammaSize->size;
    if (!GammaSizeUsable(ctx, size))
        return false;
    ++setGeneration;
    std::vector<std::uint16_t> native(3 * size);
    for (int ch = 0; ch < 3; ++ch)
        ResampleChannel(block.data() + 256 * ch, 256, native.data() + size * ch, size);
    xcb_connection_t* c = connection.get();
    auto cookie = xcb_randr_set_crtc_gamma_checked(c, crtc, size, native.data(), native.data() + size,
                                                   native.data() + 2 * size);
    ++roundTrips;
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    const bool ok = error == nullptr;
    std::free(error);
    if (!ok) {
        sent.erase(crtc);
        return false;
    }
    if (size != 256)
        sent[crtc] = SentRamp { std::move(native), block };
    else
        sent.erase(crtc);
    return true;
}
