#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

class DisplayNews;

// One attached monitor as the session bus shows it: the fields of
// `rampkeeper --status --json` in D-Bus types.
struct BusMonitor
{
    QString connector; // "DP-1"
    QString monitor; // the monitor's name
    QString association; // the association in force; "" for none
    bool loaded = false;
    // 1: the table read back equal; 0: it did not (the load failed); -1: not
    // known (nothing loaded, or the display reads nothing back).
    std::int32_t verified = -1;
    QString state; // "loaded, verified", "not kept (stopped)" …
    QString mode; // "2560x1440 @ 60 Hz"
    std::uint32_t temperature = 6500; // the night light's, in kelvin; 6500 for none

    // Not on the bus: the association did not get in place (the hooks' "failed").
    bool failed = false;

    bool operator==(const BusMonitor& other) const;
    bool operator!=(const BusMonitor& other) const { return !(*this == other); }
};

// What the keeper does, as panels and hooks see it.
struct KeeperSnapshot
{
    bool keeping = false; // the loop is on
    bool lock = false; // lockLoadedProfiles
    std::uint32_t nightLight = 6500; // kelvin in force; 6500 when none
    QList<BusMonitor> monitors; // in the display's order
};

// The night light's part of the bus interface and the hooks, filled in by
// whoever runs the night light; left empty there is none: NightLight reads
// 6500 and its methods answer that there is no night light. When the
// temperature in force changes, the night light calls KeeperFeed::News().
struct NightLightPort
{
    std::function<std::uint32_t()> kelvin; // in force; 6500 when none
    // Sets it: empty when done, else a plain sentence why not (out of range …).
    std::function<QString(std::uint32_t kelvin)> set;
    std::function<void()> reset;

    bool Present() const { return kelvin && set && reset; }
};

// The events a change of the snapshot is, each an event word and its
// arguments, for the hooks: "started", "stopped", "loaded CONNECTOR
// ASSOCIATION" (a monitor's association came into place; "none" for the
// linear ramp of a monitor without one), "failed CONNECTOR REASON" (the state
// in words), "night-light KELVIN".
QList<QStringList> KeeperEvents(const KeeperSnapshot& before, const KeeperSnapshot& now);

// Gathers what the keeper does on the GUI thread, without polling: the loop's
// publications (SetKeptStatusListener's news), the loop switched on or off,
// a settings change (News()), and, while the loop is off, the display's own
// change events (a monitor plugged in shows at once). News in a burst (a
// pass publishes once per monitor) comes to one snapshot, at most one per
// minimumInterval, but the loop switched on or off is told at once; Changed
// is emitted only when the snapshot differs.
class KeeperFeed : public QObject
{
    Q_OBJECT
public:
    explicit KeeperFeed(QObject* parent = nullptr);
    ~KeeperFeed() override;

    // The snapshot as last emitted (at first: as made by the constructor).
    const KeeperSnapshot& Current() const { return current_; }
    // What the night light offers; set once, before news comes.
    void SetNightLight(NightLightPort port);
    const NightLightPort& NightLight() const { return nightLight_; }

    // Something may have changed: a snapshot follows soon. Any thread.
    void News();

    static constexpr int minimumIntervalMs = 250;

signals:
    void Changed(const KeeperSnapshot& before, const KeeperSnapshot& now);

private:
    KeeperSnapshot Take() const;
    void Refresh();
    // While the loop is off nobody else watches the display.
    void FollowDisplayWhileStopped();

    KeeperSnapshot current_;
    NightLightPort nightLight_;
    QTimer timer_;
    QElapsedTimer sinceEmitted_;
    std::unique_ptr<DisplayNews> displayNews_; // while the loop is off
};
