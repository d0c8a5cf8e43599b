// X11Display::Watch: a connection of the watching thread's own that hears
// RandR's change events, so that the thread need not enumerate to notice a
// change. Gamma changes raise no event; the lock check still reads them.

#include "x11internal.h"

#include <cstdlib>

using namespace x11;

namespace {

class X11Watch final : public DisplayWatch
{
public:
    explicit X11Watch(X11Display::Impl& d)
        : d_(d)
        , self_(std::this_thread::get_id())
    {
        Connect();
    }

    ~X11Watch() override
    {
        std::lock_guard<std::mutex> lock(d_.mutex);
        d_.watches.erase(self_);
    }

    int Descriptor() override
    {
        if (!Hearing())
            Connect();
        return Hearing() ? xcb_get_file_descriptor(c_.get()) : -1;
    }

    bool TakeChanges() override
    {
        if (!c_)
            return false;
        xcb_connection_t* c = c_.get();
        bool changed = false;
        // Reads the socket (one read) and xcb's queue. The queue holds
        // nothing else: Connect empties it after its own reply waits.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if (Changes(event))
                changed = true;
            std::free(event);
        }
        if (xcb_connection_has_error(c)) {
            // Deaf from now on: every walk enumerates again until Connect
            // succeeds, and this one may have missed something.
            c_.reset();
            changed = true;
        }
        if (changed)
            Record(c_ != nullptr);
        return changed;
    }

private:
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

    bool Hearing() const { return c_ && !xcb_connection_has_error(c_.get()); }

    // Counts a change for this thread's snapshot and says whether the watch
    // hears events (when it does not, every walk enumerates).
    void Record(bool listening)
    {
        std::lock_guard<std::mutex> lock(d_.mutex);
        // Numbered across all watches: a later watch on a thread of the same
        // id never matches the snapshot an earlier one left behind.
        WatchState& state = d_.watches[self_];
        state.changes = ++d_.changeSerial;
        state.listening = listening;
    }

    void Connect()
    {
        const Clock::time_point now = Clock::now();
        if (lastAttempt_ != Clock::time_point {} && now - lastAttempt_ < reconnectInterval)
            return;
        lastAttempt_ = now;
        int screenNumber = 0;
        XcbConnection c(xcb_connect(d_.useEnvironment ? nullptr : d_.displayName.constData(), &screenNumber));
        if (xcb_connection_has_error(c.get())) {
            Record(false);
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
        if (!screens.rem || !randr || !randr->present) {
            Record(false);
            return;
        }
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
        if (!version || error) {
            Record(false);
            return;
        }
        // Events xcb queued while it waited for the replies above, where
        // poll() on the socket would never report them: they only say what
        // Record(true) below says, that the next walk enumerates afresh.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c.get()))
            std::free(event);
        firstEvent_ = randr->first_event;
        c_ = std::move(c);
        // Whatever changed while nobody listened: the next walk enumerates.
        Record(true);
    }

    X11Display::Impl& d_;
    const std::thread::id self_;
    XcbConnection c_;
    std::uint8_t firstEvent_ = 0;
    xcb_atom_t edidAtom_ = XCB_NONE;
    xcb_atom_t edidDataAtom_ = XCB_NONE;
    Clock::time_point lastAttempt_ {};
};

} // namespace

std::unique_ptr<DisplayWatch> X11Display::Watch()
{
    return std::make_unique<X11Watch>(*d);
}
