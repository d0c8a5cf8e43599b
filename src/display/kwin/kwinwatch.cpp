// KWinDisplay::Watch: a connection of the watching thread's own whose
// output devices wake it when they come, go or complete a change ("done":
// a mode, an enabled state, a colour profile), so that the thread need not
// ask KWin at every pass.

#include "kwininternal.h"

#include <utility>

using namespace kwin;

namespace {

class KWinWatch final : public DisplayWatch
{
public:
    explicit KWinWatch(KWinDisplay::Impl& d)
        : d_(d)
        , self_(std::this_thread::get_id())
    {
        Connect();
    }

    ~KWinWatch() override
    {
        session_.Disconnect();
        std::lock_guard<std::mutex> lock(d_.mutex);
        d_.watches.erase(self_);
    }

    int Descriptor() override
    {
        if (!session_.Connected())
            Connect();
        return session_.Connected() ? wl_display_get_fd(session_.Display()) : -1;
    }

    bool TakeChanges() override
    {
        if (!session_.Display())
            return false;
        session_.ReadWithoutWaiting();
        bool changed = session_.Changes() != seen_;
        seen_ = session_.Changes();
        if (!session_.Connected()) {
            // Deaf from now on: every walk asks KWin until Connect succeeds,
            // and this one may have missed something.
            session_.Disconnect();
            changed = true;
        }
        if (changed)
            Record(session_.Connected());
        return changed;
    }

private:
    // Counts a change for this thread's snapshot and says whether the watch
    // hears KWin (when it does not, every walk asks it).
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
        // What the devices said while connecting is no news: Record(true)
        // says anyway that the next walk asks afresh.
        const bool connected = session_.Connect(d_.SocketToConnect(), false);
        seen_ = session_.Changes();
        Record(connected);
    }

    KWinDisplay::Impl& d_;
    const std::thread::id self_;
    Session session_;
    std::uint64_t seen_ = 0;
    Clock::time_point lastAttempt_ {};
};

} // namespace

std::unique_ptr<DisplayWatch> KWinDisplay::Watch()
{
    return std::make_unique<KWinWatch>(*d);
}
