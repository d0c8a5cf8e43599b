#include "backendbase.h"

#include "core/activitylog.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

using namespace backend;

// ---------------------------------------------------------------- BackendBase

void BackendBase::Note(const std::string& text)
{
    if (reported_.insert(text).second)
        pendingNotes_.push_back(text);
}

void BackendBase::NoteEachTime(const std::string& text)
{
    pendingNotes_.push_back(text);
}

void BackendBase::WriteNotes(const std::vector<std::string>& notes)
{
    for (const std::string& note : notes) {
        LogEvent log;
        log.Timestamp() << note.c_str() << "\n\n" << Flush;
    }
}

bool BackendBase::EnsureConnected()
{
    if (HasConnection() && ConnectionWorks())
        return true;
    // Every loss and every return is logged, not once per run.
    if (HasConnection())
        DropConnection(LostText());
    if (lastConnectAttempt_ != Clock::time_point {} && Clock::now() - lastConnectAttempt_ < reconnectInterval)
        return false;
    // Counted from the attempt's end: one that waited for a silent peer is
    // not followed by another at once.
    const bool connected = Connect();
    lastConnectAttempt_ = Clock::now();
    if (!connected)
        return false;
    ++connectCount_;
    if (connectionLost_) {
        NoteEachTime("Connected to " + PeerText() + " again.");
        connectionLost_ = false;
    }
    return true;
}

void BackendBase::DropConnection(const std::string& why)
{
    NoteEachTime(why);
    Disconnect();
    connectionLost_ = true;
}

void BackendBase::RecordWatch(std::thread::id thread, bool listening)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Numbered across all watches: a later watch on a thread of the same id
    // never matches the snapshot an earlier one left behind.
    WatchState& state = watches_[thread];
    state.changes = ++changeSerial_;
    state.listening = listening;
}

void BackendBase::ForgetWatch(std::thread::id thread)
{
    std::lock_guard<std::mutex> lock(mutex);
    watches_.erase(thread);
}

const WatchState* BackendBase::ThreadWatch() const
{
    auto found = watches_.find(std::this_thread::get_id());
    return found == watches_.end() ? nullptr : &found->second;
}

// ---------------------------------------------------------------- BackendWatch

BackendWatch::BackendWatch(BackendBase& backend)
    : backend_(backend)
    , self_(std::this_thread::get_id())
{ }

BackendWatch::~BackendWatch()
{
    if (timer_ >= 0)
        close(timer_);
    if (wakeSet_ >= 0)
        close(wakeSet_);
    backend_.ForgetWatch(self_);
}

void BackendWatch::TryConnect()
{
    if (lastAttempt_ != Clock::time_point {} && Clock::now() - lastAttempt_ < reconnectInterval)
        return;
    const bool hearing = Connect();
    lastAttempt_ = Clock::now();
    // Whatever changed while nobody listened: the next walk enumerates.
    backend_.RecordWatch(self_, hearing);
}

int BackendWatch::Descriptor()
{
    if (!Hearing())
        TryConnect();
    if (!Hearing())
        return -1;
    const int own = ConnectionDescriptor();
    const int backendFd = backend_.WakeDescriptor();
    const Clock::time_point due = backend_.NextDue();
    if (backendFd < 0 && due == Clock::time_point {})
        return own;
    return WakeSet(own, backendFd, due);
}

// One descriptor for poll() that turns readable when any of them does.
// Registered afresh at every call: a connection made again may have its
// descriptor under the same number, and closing the old one took it out of
// the set (EEXIST says it is still in).
int BackendWatch::WakeSet(int own, int backendFd, Clock::time_point due)
{
    if (wakeSet_ < 0) {
        wakeSet_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (wakeSet_ < 0 || timer_ < 0)
            return own; // the backend's own work then waits for the next poll
    }
    std::vector<int> wanted { own, timer_ };
    if (backendFd >= 0)
        wanted.push_back(backendFd);
    for (int fd : registered_) {
        if (std::find(wanted.begin(), wanted.end(), fd) == wanted.end())
            epoll_ctl(wakeSet_, EPOLL_CTL_DEL, fd, nullptr);
    }
    for (int fd : wanted) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(wakeSet_, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST)
            return own;
    }
    registered_ = wanted;
    // steady_clock is CLOCK_MONOTONIC. Setting the timer also clears an
    // expiry not yet read; the epoch disarms it.
    itimerspec when {};
    if (due != Clock::time_point {}) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
        when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    return wakeSet_;
}

bool BackendWatch::TakeChanges()
{
    bool changed = false;
    if (Connected()) {
        changed = ReadChanges();
        if (!Hearing()) {
            // Deaf from now on: every walk enumerates again until TryConnect
            // succeeds, and this one may have missed something.
            Disconnect();
            changed = true;
        }
        if (changed)
            backend_.RecordWatch(self_, Hearing());
    }
    backend_.Tend();
    return changed;
}
