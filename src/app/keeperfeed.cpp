#include "keeperfeed.h"

#include "display/display.h"
#include "loop/keptstatus.h"
#include "loop/loopcontrol.h"
#include "settings/appsettings.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The feed the loop's news goes to; the listener outlives it.
std::atomic<KeeperFeed*> liveFeed { nullptr };
std::atomic<bool> newsPosted { false };

constexpr std::uint32_t noNightLight = 6500;

BusMonitor BusMonitorOf(const KeptStatus& status, const MonitorStatus& monitor)
{
    BusMonitor bus;
    bus.connector = monitor.Connector();
    bus.monitor = monitor.MonitorName();
    bus.association = monitor.association;
    bus.loaded = IsLoaded(status, monitor);
    const std::optional<bool> verified = IsVerified(status, monitor);
    bus.verified = verified ? (*verified ? 1 : 0) : -1;
    bus.state = StateText(status, monitor);
    bus.mode = ModeText(monitor);
    // The temperature in the monitor's table as loaded (a monitor kept out,
    // NULL, a refused night-lit ramp: 6500).
    bus.temperature = status.kept ? static_cast<std::uint32_t>(monitor.temperature) : noNightLight;
    // A monitor whose profile was not read fails once its load is done, not
    // while it is still "loading" (a hook would hear it fail twice).
    bus.failed = status.kept
        && (monitor.outcome == LoadOutcome::Failed
            || (monitor.unreadProfile && monitor.outcome != LoadOutcome::NotYet));
    return bus;
}

const BusMonitor* FindConnector(const QList<BusMonitor>& monitors, const QString& connector)
{
    for (const BusMonitor& monitor : monitors) {
        if (monitor.connector == connector)
            return &monitor;
    }
    return nullptr;
}

} // namespace

// Hears the display's change events while the loop, which otherwise does,
// is off. On a thread of its own: a watch on the GUI thread would let that
// thread's enumerations (Detect, the window's status) reuse a snapshot
// until the watch had read the news.
class DisplayNews
{
public:
    explicit DisplayNews(std::function<void()> tell)
        : stopFd_(::eventfd(0, EFD_CLOEXEC))
        , thread_([this, tell = std::move(tell)] { Run(tell); })
    { }

    ~DisplayNews()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(stopFd_);
    }

private:
    void Run(const std::function<void()>& tell)
    {
        const std::unique_ptr<DisplayWatch> watch = ActiveDisplay().Watch();
        if (!watch || stopFd_ < 0)
            return;
        watch->TakeChanges();
        for (;;) {
            // Without a server to hear (-1) the watch tries again now and then.
            pollfd fds[2] = { { stopFd_, POLLIN, 0 }, { watch->Descriptor(), POLLIN, 0 } };
            const int heard = ::poll(fds, 2, fds[1].fd >= 0 ? -1 : 5000);
            if (heard < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            if (watch->TakeChanges())
                tell();
        }
    }

    const int stopFd_;
    std::thread thread_;
};

bool BusMonitor::operator==(const BusMonitor& other) const
{
    return connector == other.connector && monitor == other.monitor && association == other.association
        && loaded == other.loaded && verified == other.verified && state == other.state && mode == other.mode
        && temperature == other.temperature && failed == other.failed;
}

QList<QStringList> KeeperEvents(const KeeperSnapshot& before, const KeeperSnapshot& now)
{
    QList<QStringList> events;
    if (now.keeping != before.keeping)
        events.append({ now.keeping ? QStringLiteral("started") : QStringLiteral("stopped") });
    if (now.nightLight != before.nightLight)
        events.append({ QStringLiteral("night-light"), QString::number(now.nightLight) });
    for (const BusMonitor& monitor : now.monitors) {
        const BusMonitor* was = FindConnector(before.monitors, monitor.connector);
        const bool sameAssociation = was && was->association == monitor.association;
        if (monitor.loaded && !(sameAssociation && was->loaded)) {
            events.append({ QStringLiteral("loaded"), monitor.connector,
                            monitor.association.isEmpty() ? QStringLiteral("none") : monitor.association });
        } else if (monitor.failed && !(sameAssociation && was->failed && was->state == monitor.state)) {
            events.append({ QStringLiteral("failed"), monitor.connector, monitor.state });
        }
    }
    return events;
}

KeeperFeed::KeeperFeed(QObject* parent)
    : QObject(parent)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &KeeperFeed::Refresh);
    current_ = Take();
    sinceEmitted_.start();
    FollowDisplayWhileStopped();
    liveFeed = this;
    AddKeptStatusListener([] {
        if (KeeperFeed* feed = liveFeed.load())
            feed->News();
    });
}

KeeperFeed::~KeeperFeed()
{
    liveFeed = nullptr;
    displayNews_.reset(); // its thread tells this object
}

void KeeperFeed::SetNightLight(NightLightPort port)
{
    nightLight_ = std::move(port);
    News();
}

void KeeperFeed::News()
{
    // A burst of news from the loop comes to one call on the GUI thread.
    if (newsPosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            newsPosted = false;
            // Start and Stop are told at once: held back, a Stop and a Start
            // close together would come to no change at all.
            if (loopOn != current_.keeping) {
                timer_.stop();
                Refresh();
                return;
            }
            if (timer_.isActive())
                return;
            const qint64 wait = minimumIntervalMs - sinceEmitted_.elapsed();
            timer_.start(wait > 0 ? static_cast<int>(wait) : 0);
        },
        Qt::QueuedConnection);
}

KeeperSnapshot KeeperFeed::Take() const
{
    KeeperSnapshot snapshot;
    const KeptStatus status = CurrentKeptStatus();
    snapshot.keeping = status.kept;
    snapshot.lock = AppSettings.lockLoadedProfiles;
    if (nightLight_.Present())
        snapshot.nightLight = nightLight_.kelvin();
    for (const MonitorStatus& monitor : status.monitors)
        snapshot.monitors.append(BusMonitorOf(status, monitor));
    return snapshot;
}

void KeeperFeed::Refresh()
{
    FollowDisplayWhileStopped();
    KeeperSnapshot now = Take();
    if (now.keeping == current_.keeping && now.lock == current_.lock && now.nightLight == current_.nightLight
        && now.monitors == current_.monitors)
        return;
    const KeeperSnapshot before = std::exchange(current_, std::move(now));
    sinceEmitted_.restart();
    emit Changed(before, current_);
}

void KeeperFeed::FollowDisplayWhileStopped()
{
    if (loopOn)
        displayNews_.reset();
    else if (!displayNews_)
        displayNews_ = std::make_unique<DisplayNews>([this] { News(); });
}
