/*
 * Bounds every wait on a Wayland compositor, either by a deadline or by not waiting at all.
 * ConnectWithin opens the socket itself without blocking, then hands the file descriptor to
 * libwayland. TimedRoundtrip pairs a sync callback with libwayland's prepare_read, poll and
 * read_events sequence, so the reading happens on this code's own poll. DispatchWithoutWaiting
 * runs one zero-timeout pass of that same sequence. Socket works out the name to use, and when
 * made from the environment it rereads WAYLAND_DISPLAY on each call.
 */
#include "waylandclient.h"

#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline)
{
    // Rounds up, so a deadline 0.3 ms away still polls for 1 ms instead of spinning with 0. Once
    // the deadline has passed it returns 0, and poll then only checks.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// wl_display_flush sends what fits into the socket; the rest waits until the
// compositor reads.
wl::Answer FlushWithin(wl_display* display, Clock::time_point deadline)
{
    // Each EAGAIN waits for POLLOUT until the deadline; a poll interrupted by EINTR loops back and
    // flushes again.
    while (wl_display_flush(display) < 0) {
        if (errno != EAGAIN)
            return wl::Answer::Broken;
        pollfd fd = { wl_display_get_fd(display), POLLOUT, 0 };
        const int ready = poll(&fd, 1, MsUntil(deadline));
        if (ready == 0)
            return wl::Answer::Silent;
        if (ready < 0 && errno != EINTR)
            return wl::Answer::Broken;
    }
    return wl::Answer::Answered;
}

// Sets the caller's done flag and destroys the callback, so TimedRoundtrip must not destroy it
// again once done is true.
void SyncDone(void* data, wl_callback* callback, std::uint32_t)
{
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
}

const wl_callback_listener syncListener = { SyncDone };

} // namespace

std::string wl::Socket::Text() const
{
    if (!fromEnvironment_)
        return name_;
    const char* env = std::getenv("WAYLAND_DISPLAY");
    // This fallback text is only for the log; ToConnect returns null in the same case.
    return env && *env ? std::string(env) : std::string("WAYLAND_DISPLAY not set");
}

const char* wl::Socket::ToConnect() const
{
    if (!fromEnvironment_)
        return name_.c_str();
    const char* env = std::getenv("WAYLAND_DISPLAY");
    // Unset would make libwayland try "wayland-0" on its own.
    return env && *env ? env : nullptr;
}

std::string wl::NoAnswerText()
{
    return "no answer within " + std::to_string(answerTimeout.count() / 1000) + " seconds";
}

wl_display* wl::ConnectWithin(const char* name, bool* silent)
{
    if (silent)
        *silent = false;
    if (!name || !*name)
        return nullptr;
    std::string path = name;
    // A relative name is joined to XDG_RUNTIME_DIR; without that variable the call fails as if no
    // compositor were there.
    if (name[0] != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime)
            return nullptr;
        path = std::string(runtime) + "/" + name;
    }
    sockaddr_un address {};
    address.sun_family = AF_LOCAL;
    // sun_path must hold the path and its terminator, and a longer path fails rather than being
    // cut short.
    if (path.size() >= sizeof address.sun_path)
        return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;
    // A blocking connect to a compositor that stopped accepting waits for
    // ever once its queue of waiting connections is full; without blocking,
    // that is EAGAIN at once.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), offsetof(sockaddr_un, sun_path) + path.size() + 1)
        != 0) {
        // Only EAGAIN, a socket whose backlog is full, counts as silent; any other error is
        // reported as no compositor.
        if (silent)
            *silent = errno == EAGAIN;
        close(fd);
        return nullptr;
    }
    // Blocking again, as libwayland's own sockets are.
    const int flags = fcntl(fd, F_GETFL);
    // If O_NONBLOCK cannot be cleared, the descriptor is closed rather than passed on in
    // non-blocking mode.
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    return wl_display_connect_to_fd(fd); // closes fd when it fails
}

wl::Answer wl::TimedRoundtrip(wl_display* display, std::chrono::milliseconds timeout)
{
    // A connection already in error fails at once, without queuing a sync.
    if (wl_display_get_error(display) != 0)
        return Answer::Broken;
    const Clock::time_point deadline = Clock::now() + timeout;
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    if (!callback)
        return Answer::Broken;
    // done lives on this stack frame, and the callback is destroyed before returning whenever done
    // is still false, so the listener never writes to it afterwards.
    wl_callback_add_listener(callback, &syncListener, &done);
    Answer answer = Answer::Answered;
    for (;;) {
        // Dispatching comes first on every pass, because events read in an earlier pass may
        // already have set done.
        if (wl_display_dispatch_pending(display) < 0) {
            answer = Answer::Broken;
            break;
        }
        if (done)
            break;
        // prepare_read refuses while unread events are queued; the loop dispatches them and then
        // tries again.
        if (wl_display_prepare_read(display) != 0)
            continue; // events arrived meanwhile
        // The sync request is flushed here under the same deadline. After a successful
        // prepare_read, every exit must either read_events or cancel_read.
        answer = FlushWithin(display, deadline);
        if (answer != Answer::Answered) {
            wl_display_cancel_read(display);
            break;
        }
        pollfd fd = { wl_display_get_fd(display), POLLIN, 0 };
        const int ready = poll(&fd, 1, MsUntil(deadline));
        if (ready > 0) {
            if (wl_display_read_events(display) < 0) {
                answer = Answer::Broken;
                break;
            }
            continue;
        }
        wl_display_cancel_read(display);
        // An interrupted poll retries with the time that is left. A result of 0 means the deadline
        // passed while the connection is still up.
        if (ready < 0 && errno == EINTR)
            continue;
        answer = ready == 0 ? Answer::Silent : Answer::Broken;
        break;
    }
    // An answer that comes later goes to a proxy that is gone, and libwayland
    // drops it.
    if (!done)
        wl_callback_destroy(callback);
    return answer;
}

void wl::DispatchWithoutWaiting(wl_display* display)
{
    // Uses the same prepare_read loop as TimedRoundtrip; on a dispatch error it returns with no
    // read prepared.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0)
            return; // broken: wl_display_get_error says so
    }
    wl_display_flush(display);
    pollfd fd = { wl_display_get_fd(display), POLLIN, 0 };
    // The zero-timeout poll reads at most once, and only when bytes are already waiting.
    if (poll(&fd, 1, 0) > 0)
        wl_display_read_events(display);
    else
        wl_display_cancel_read(display);
    wl_display_dispatch_pending(display);
    wl_display_flush(display); // what the listeners sent: binds of outputs that just came
}
