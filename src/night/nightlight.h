#pragma once

#include "nightschedule.h"
#include "ramps/winrecords.h"

#include <QObject>
#include <QTimeZone>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// The night light's state: the one place that says which temperature is in
// force now, and when it next changes. The main thread turns it on or off,
// holds a temperature or pauses it; the loop thread calls Update when the
// change is due and writes the tables. Anything that shows or publishes the
// temperature reads KelvinInForce and listens to TemperatureChanged.
class NightLight : public QObject
{
    Q_OBJECT

public:
    static NightLight& Instance();

    // The schedule from NightSettings, taken again (after a load or the
    // settings window). Forgets a held temperature and a pause.
    void TakeSettings();
    // --night-light on|off and the menus' check item: sets
    // NightSettings.nightLight (the caller saves), forgets a hold and a pause.
    void SetEnabled(bool on);
    // --night-light KELVIN: that temperature until the schedule's next
    // change (a night's start or end), or until on or off.
    void HoldKelvin(int kelvin);
    // "Pause until tomorrow": 6500 K until the night in progress (or the next
    // one) ends; with no schedule of times, until the next local noon.
    void PauseUntilTomorrow(bool pause);
    bool Paused() const;

    // Recomputes the temperature for the moment now (Clock()); true when the
    // temperature in force changed. Emits TemperatureChanged then.
    bool Update();
    // True when Update has something to do: the next change is due, or a
    // change by hand waits.
    bool UpdateDue() const;
    int KelvinInForce() const { return kelvin_.load(std::memory_order_relaxed); }
    // When the temperature next changes (ms since the epoch, UTC), neverMs
    // when nothing is ahead.
    std::int64_t NextChangeMs() const { return nextChangeMs_.load(std::memory_order_relaxed); }
    // Within a fade (steps follow), so the loop writes the tables without a
    // log line for each step.
    bool Fading() const { return fading_.load(std::memory_order_relaxed); }

    // The clock and zone the schedule is read with (tests set fixed ones).
    void SetClock(std::function<std::int64_t()> clock, const QTimeZone& zone);
    std::int64_t Now() const;

    // A monitor kept out of the night light (its table gets the association's
    // ramp alone). Stored in NightLightKeptOut.txt by the monitor's identity.
    bool KeptOut(const DisplayDeviceA& monitor) const;
    // Counts the changes of the kept-out list, so that a caller may keep
    // what KeptOut said until it changes (the lock check asks no lock).
    unsigned KeptOutGeneration() const { return keptOutGeneration_.load(std::memory_order_acquire); }
    void SetKeptOut(const DisplayDeviceA& monitor, bool keptOut);
    void SetKeptOutFilePath(const QString& path);
    // Reads the file (a missing file keeps nobody out); logs what it could
    // not read.
    void LoadKeptOut();
    bool SaveKeptOut();

    // What the settings say, as a schedule.
    static NightSchedule ScheduleFromSettings();

signals:
    // The temperature in force changed (any thread; connect queued).
    void TemperatureChanged(int kelvin);
    // Turned on or off, held, paused or given new settings (main thread).
    void StateChanged();

private:
    NightLight() = default;
    // Under mutex_: the reading at nowMs with the hold and pause applied.
    NightReading ReadingAt(std::int64_t nowMs) const;
    // When a pause asked for at nowMs ends.
    std::int64_t PauseEnd(std::int64_t nowMs) const;
    // The schedule's next night start or end after nowMs (neverMs: none).
    std::int64_t NextBoundary(std::int64_t nowMs) const;

    mutable std::mutex mutex_;
    NightSchedule schedule_;
    int heldKelvin_ = 0; // 0: none
    std::int64_t holdUntilMs_ = 0;
    std::int64_t pausedUntilMs_ = 0; // 0: not paused
    std::function<std::int64_t()> clock_;
    QTimeZone zone_ = QTimeZone::systemTimeZone();
    std::atomic<int> kelvin_ { 6500 };
    std::atomic<std::int64_t> nextChangeMs_ { neverMs };
    std::atomic<bool> fading_ { false };
    std::atomic<bool> changedByHand_ { false };

    struct Identity
    {
        QByteArray id, key, description;
    };
    std::vector<Identity> keptOut_;
    std::atomic<unsigned> keptOutGeneration_ { 1 };
    QString keptOutPath_;
};
