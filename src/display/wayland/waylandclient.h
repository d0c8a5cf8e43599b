#pragma once

// Talking to a Wayland compositor without ever waiting on it for ever, for
// every Wayland client of rk_display (the gamma backend and its watch, the
// start-up probe, the KWin backend). libwayland's own connect and round trip
// wait as long as the compositor takes: a compositor that hangs, or is
// stopped, would hold the caller, and the program's exit with it.

#include <chrono>
#include <string>
#include <utility>

struct wl_display;

namespace wl {

// How long a compositor may take to accept a connection or answer a round
// trip. They answer in well under a millisecond; a modeset may hold one for
// a moment, never for this long.
constexpr std::chrono::milliseconds answerTimeout { 2000 };

// For the log: "no answer within 2 seconds".
std::string NoAnswerText();

enum class Answer
{
    Answered,
    Broken, // the connection failed (wl_display_get_error says how)
    Silent, // no answer in time; the connection is still up
};

// The socket a backend talks to: the name it was made with, or, made from
// the environment, the one WAYLAND_DISPLAY names at each use.
class Socket
{
public:
    Socket(std::string name, bool fromEnvironment)
        : name_(std::move(name))
        , fromEnvironment_(fromEnvironment)
    { }
    // For the log: the name, or "WAYLAND_DISPLAY not set".
    std::string Text() const;
    // For ConnectWithin: null where WAYLAND_DISPLAY is unset or empty.
    const char* ToConnect() const;

private:
    const std::string name_;
    const bool fromEnvironment_;
};

// Connects to the socket name names: a path, or a name in XDG_RUNTIME_DIR,
// as libwayland resolves it. Null when there is no such socket or it cannot
// be reached; *silent (when given) is set when a socket is there but its
// compositor accepts no connection (its queue of waiting connections is
// full: it has stopped accepting).
wl_display* ConnectWithin(const char* name, bool* silent = nullptr);

// Sends what is queued and waits, no longer than timeout, until the
// compositor has handled all of it, dispatching its events meanwhile.
Answer TimedRoundtrip(wl_display* display, std::chrono::milliseconds timeout = answerTimeout);

// Reads and dispatches what the compositor sent meanwhile without waiting
// for more (one read of the socket at most), and sends what the listeners
// queued; nothing stays queued where poll() cannot see it.
void DispatchWithoutWaiting(wl_display* display);

} // namespace wl
