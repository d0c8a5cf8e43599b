// X11Display::Watch: a connection of the watching thread's own that hears
// RandR's change events, so that the thread need not enumerate to notice a
// change. Gamma changes raise no event; the lock check still reads them.

#include "x11internal.h"

#include <cstdlib>

using namespace x11;

namespace {

class X11Watch final : public BackendWatch
{
public:
    explicit X11Watch(X11Display::Impl& d)
        : BackendWatch(d)
        , d_(d)
    {
        TryConnect();
    }

private:
    bool Connected() const override { return c_ != nullptr; }
    bool Hearing() const override { return c_ && !xcb_connection_has_error(c_.get()); }
    int ConnectionDescriptor() const override { return xcb_get_file_descriptor(c_.get()); }
    void Disconnect() override { c_.reset(); }

    // Reads the socket (one read) and xcb's queue. The queue holds nothing
    // else: Connect empties it after its own reply waits.
    bool ReadChanges() override
    {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_.get())) {
            if (Changes(event))
                changed = true;
            std::free(event);
        }
        return changed;
    }

    // Of the output properties only the EDID makes a monitor what it is; the
    // others (the _ICC_PROFILE this program writes among them) change
    // nothing the enumeration reads.
    bool Changes(const xcb_generic_event_t* event) const
    {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == firstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY)
            return true;
        if (type != firstEvent_ + XCB_RANDR_NOTIFY)
            return false;
        const auto* notify = reinterpret_cast<const xcb_randr_notify_event_t*>(event);
        if (notify->subCode != XCB_RANDR_NOTIFY_OUTPUT_PROPERTY)
            return true;
        const xcb_atom_t atom = notify->u.op.atom;
        return edidAtom_ == XCB_NONE || atom == edidAtom_ || atom == edidDataAtom_;
    }

    bool Connect() override
    {
        int screenNumber = 0;
        XcbConnection c(xcb_connect(d_.useEnvironment ? nullptr : d_.displayName.constData(), &screenNumber));
        if (xcb_connection_has_error(c.get()))
            return false;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
        if (!screens.rem || !randr || !randr->present)
            return false;
        // The server sends a client the 1.2 events (CRTC, output, property)
        // only after it has asked for version 1.2 or later.
        auto versionCookie = xcb_randr_query_version(c.get(), 1, 6);
        auto edidCookie = xcb_intern_atom(c.get(), 0, 4, "EDID");
        auto edidDataCookie = xcb_intern_atom(c.get(), 0, 9, "EDID_DATA");
        auto version = Take(c.get(), versionCookie, xcb_randr_query_version_reply);
        auto edid = Take(c.get(), edidCookie, xcb_intern_atom_reply);
        auto edidData = Take(c.get(), edidDataCookie, xcb_intern_atom_reply);
        // Unknown atoms: every property change counts, as before.
        edidAtom_ = edid ? edid->atom : XCB_NONE;
        edidDataAtom_ = edidData ? edidData->atom : XCB_NONE;
        const std::uint16_t mask = XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
            | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY;
        XcbReply<xcb_generic_error_t> error(
            xcb_request_check(c.get(), xcb_randr_select_input_checked(c.get(), screens.data->root, mask)));
        if (!version || error)
            return false;
        // Events xcb queued while it waited for the replies above, where
        // poll() on the socket would never report them: they only say what
        // the change TryConnect records says, that the next walk enumerates
        // afresh.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c.get()))
            std::free(event);
        firstEvent_ = randr->first_event;
        c_ = std::move(c);
        return true;
    }

    const X11Display::Impl& d_;
    XcbConnection c_;
    std::uint8_t firstEvent_ = 0;
    xcb_atom_t edidAtom_ = XCB_NONE;
    xcb_atom_t edidDataAtom_ = XCB_NONE;
};

} // namespace

std::unique_ptr<DisplayWatch> X11Display::Watch()
{
    return std::make_unique<X11Watch>(*d);
}
