// KWinDisplay::Watch: a connection of the watching thread's own whose
// output devices wake it when they come, go or complete a change ("done":
// a mode, an enabled state, a colour profile), so that the thread need not
// ask KWin at every pass.

#include "kwininternal.h"

using namespace kwin;

namespace {

class KWinWatch final : public BackendWatch
{
public:
    explicit KWinWatch(KWinDisplay::Impl& d)
        : BackendWatch(d)
        , d_(d)
    {
        TryConnect();
    }

    ~KWinWatch() override { Disconnect(); }

private:
    bool Connected() const override { return session_.Display() != nullptr; }
    bool Hearing() const override { return session_.Connected(); }
    int ConnectionDescriptor() const override { return wl_display_get_fd(session_.Display()); }

    bool ReadChanges() override
    {
        session_.ReadWithoutWaiting();
        const bool changed = session_.Changes() != seen_;
        seen_ = session_.Changes();
        return changed;
    }

    // What the devices said while connecting is no news: the change
    // TryConnect records says anyway that the next walk asks afresh.
    bool Connect() override
    {
        const bool connected = session_.Connect(d_.SocketToConnect(), false);
        seen_ = session_.Changes();
        return connected;
    }

    void Disconnect() override { session_.Disconnect(); }

    const KWinDisplay::Impl& d_;
    Session session_;
    std::uint64_t seen_ = 0;
};

} // namespace

std::unique_ptr<DisplayWatch> KWinDisplay::Watch()
{
    return std::make_unique<KWinWatch>(*d);
}
