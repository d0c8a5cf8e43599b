// WaylandDisplay::Watch: a connection of the watching thread's own that
// hears outputs come and go and change their mode, so that the thread need
// not ask the compositor at every pass.

#include "waylandinternal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

using namespace wl;

namespace {

// Binds every wl_output on its own connection and sets changed_ on any output event; ReadChanges
// reports the flag and clears it.
class WaylandWatch final : public BackendWatch
{
public:
    explicit WaylandWatch(WaylandDisplay::Impl& d)
        : BackendWatch(d)
        , d_(d)
    {
        TryConnect();
    }

    // Frees its outputs, registry and connection.
    ~WaylandWatch() override { Disconnect(); }

private:
    bool Connected() const override { return display_ != nullptr; }
    bool Hearing() const override { return display_ && wl_display_get_error(display_) == 0; }
    // Only meaningful while Connected, when display_ is set.
    int ConnectionDescriptor() const override { return wl_display_get_fd(display_); }

    bool ReadChanges() override
    {
        // Only events already waiting are dispatched; the call does not block.
        DispatchWithoutWaiting(display_);
        return std::exchange(changed_, false);
    }

    bool Connect() override
    {
        // Any earlier connection is dropped first, so Connect can be called again after a failure.
        Disconnect();
        display_ = ConnectWithin(d_.SocketToConnect());
        if (!display_)
            return false;
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &registryListener, this);
        // The globals, then what the outputs bound in between say of
        // themselves: no news, only what the change TryConnect records
        // says anyway, that the next walk asks afresh.
        if (TimedRoundtrip(display_) != Answer::Answered || TimedRoundtrip(display_) != Answer::Answered) {
            Disconnect();
            return false;
        }
        // Events heard during the two round trips do not count as changes.
        changed_ = false;
        return true;
    }

    void Disconnect() override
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
        // Only outputs are watched; other globals are ignored.
        if (std::strcmp(interface, wl_output_interface.name) != 0)
            return;
        auto* output = static_cast<wl_output*>(
            wl_registry_bind(registry, global, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
        // The listener data is the watch itself, not the output: any output's event sets the one
        // flag.
        wl_output_add_listener(output, &outputListener, self);
        self->outputs_[global] = output;
        self->changed_ = true;
    }

    static void GlobalRemove(void* data, wl_registry*, std::uint32_t global)
    {
        auto* self = static_cast<WaylandWatch*>(data);
        auto found = self->outputs_.find(global);
        // A global that is not a watched output changes nothing.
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
    // Scale is left out, so a change of scale alone is not reported.
    static void Scale(void*, wl_output*, std::int32_t) { }
    static void Name(void* data, wl_output*, const char*) { Changed(data); }
    static void Description(void* data, wl_output*, const char*) { Changed(data); }

    static constexpr wl_registry_listener registryListener = { Global, GlobalRemove };
    static constexpr wl_output_listener outputListener = { Geometry, Mode, Done, Scale, Name, Description };

    const WaylandDisplay::Impl& d_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    std::map<std::uint32_t, wl_output*> outputs_;
    bool changed_ = false;
};

} // namespace

std::unique_ptr<DisplayWatch> WaylandDisplay::Watch()
{
    return std::make_unique<WaylandWatch>(*d);
}
