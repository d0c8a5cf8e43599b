// WaylandDisplay::Watch: a connection of the watching thread's own that
// hears outputs come and go and change their mode, so that the thread need
// not ask the compositor at every pass.

#include "waylandinternal.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

using namespace wl;

namespace {

class WaylandWatch final : public DisplayWatch
{
public:
    explicit WaylandWatch(WaylandDisplay::Impl& d)
        : d_(d)
        , self_(std::this_thread::get_id())
    {
        Connect();
    }

    ~WaylandWatch() override
    {
        Disconnect();
        std::lock_guard<std::mutex> lock(d_.mutex);
        d_.watches.erase(self_);
    }

    int Descriptor() override
    {
        if (!Hearing())
            Connect();
        return Hearing() ? wl_display_get_fd(display_) : -1;
    }

    bool TakeChanges() override
    {
        if (!display_)
            return false;
        // Reads the socket once if it holds anything, then runs the
        // listeners; nothing stays queued where poll() cannot see it.
        while (wl_display_prepare_read(display_) != 0)
            wl_display_dispatch_pending(display_);
        wl_display_flush(display_);
        pollfd fd = { wl_display_get_fd(display_), POLLIN, 0 };
        if (poll(&fd, 1, 0) > 0)
            wl_display_read_events(display_);
        else
            wl_display_cancel_read(display_);
        wl_display_dispatch_pending(display_);
        wl_display_flush(display_); // binds of outputs that just came
        bool changed = std::exchange(changed_, false);
        if (wl_display_get_error(display_) != 0) {
            // Deaf from now on: every walk asks the compositor until Connect
            // succeeds, and this one may have missed something.
            Disconnect();
            changed = true;
        }
        if (changed)
            Record(display_ != nullptr);
        return changed;
    }

private:
    bool Hearing() const { return display_ && wl_display_get_error(display_) == 0; }

    // Counts a change for this thread's snapshot and says whether the watch
    // hears the compositor (when it does not, every walk asks it).
    void Record(bool listening)
    {
        std::lock_guard<std::mutex> lock(d_.mutex);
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
        Disconnect();
        const char* socket = d_.SocketToConnect();
        display_ = socket ? wl_display_connect(socket) : nullptr;
        if (!display_) {
            Record(false);
            return;
        }
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &registryListener, this);
        // The globals, then what the outputs bound in between say of
        // themselves: no news, only what Record(true) says anyway, that
        // the next walk asks afresh.
        if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0) {
            Disconnect();
            Record(false);
            return;
        }
        changed_ = false;
        Record(true);
    }

    void Disconnect()
    {
        for (auto& output : outputs_)
            Release(output.second);
        outputs_.clear();
        if (registry_)
            wl_registry_destroy(registry_);
        registry_ = nullptr;
        if (display_)
            wl_display_disconnect(display_);
        display_ = nullptr;
    }

    static void Global(void* data, wl_registry* registry, std::uint32_t global, const char* interface,
                       std::uint32_t version)
    {
        auto* self = static_cast<WaylandWatch*>(data);
        if (std::strcmp(interface, wl_output_interface.name) != 0)
            return;
        auto* output = static_cast<wl_output*>(
            wl_registry_bind(registry, global, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
        wl_output_add_listener(output, &outputListener, self);
        self->outputs_[global] = output;
        self->changed_ = true;
    }

    static void GlobalRemove(void* data, wl_registry*, std::uint32_t global)
    {
        auto* self = static_cast<WaylandWatch*>(data);
        auto found = self->outputs_.find(global);
        if (found == self->outputs_.end())
            return;
        Release(found->second);
        self->outputs_.erase(found);
        self->changed_ = true;
    }

    static void Release(wl_output* output)
    {
        if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(output);
        else
            wl_output_destroy(output);
    }

    static void Changed(void* data) { static_cast<WaylandWatch*>(data)->changed_ = true; }
    static void Geometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         const char*, const char*, std::int32_t)
    {
        Changed(data);
    }
    static void Mode(void* data, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) { Changed(data); }
    static void Done(void* data, wl_output*) { Changed(data); }
    static void Scale(void*, wl_output*, std::int32_t) { }
    static void Name(void* data, wl_output*, const char*) { Changed(data); }
    static void Description(void* data, wl_output*, const char*) { Changed(data); }

    static constexpr wl_registry_listener registryListener = { Global, GlobalRemove };
    static constexpr wl_output_listener outputListener = { Geometry, Mode, Done, Scale, Name, Description };

    WaylandDisplay::Impl& d_;
    const std::thread::id self_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    std::map<std::uint32_t, wl_output*> outputs_;
    bool changed_ = false;
    Clock::time_point lastAttempt_ {};
};

} // namespace

std::unique_ptr<DisplayWatch> WaylandDisplay::Watch()
{
    return std::make_unique<WaylandWatch>(*d);
}
