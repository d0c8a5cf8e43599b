/*
 * Keeps the night light's state in one instance: the schedule taken from NightSettings, a
 * temperature held by hand or a pause, and the temperature in force, all under mutex_. Each setter
 * marks changedByHand_ so that the next UpdateDue is true. Update then works out the reading and
 * emits TemperatureChanged only when the kelvin differs from the last one. The kept-out monitors
 * are matched on three identity fields, read from and saved to a tab-separated file, and every
 * change to the list bumps keptOutGeneration_.
 */
#include "nightlight.h"

#include "nightcolour.h"

#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "core/textio.h"
#include "settings/appsettings.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>

NightLight& NightLight::Instance()
{
    static NightLight instance;
    return instance;
}

NightSchedule NightLight::ScheduleFromSettings()
{
    NightSchedule s;
    s.enabled = NightSettings.nightLight;
    s.kind = NightSettings.nightLightSchedule;
    s.nightKelvin = NightSettings.nightLightTemperature;
    s.fromMinute = NightSettings.nightLightFrom;
    s.toMinute = NightSettings.nightLightTo;
    // The settings hold degrees times 10000, so a stored 515000 becomes 51.5.
    s.latitude = NightSettings.nightLightLatitude / 10000.0;
    s.longitude = NightSettings.nightLightLongitude / 10000.0;
    s.fadeMinutes = NightSettings.nightLightFade;
    return s;
}

void NightLight::SetClock(std::function<std::int64_t()> clock, const QTimeZone& zone)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
    zone_ = zone;
    // Forces the next UpdateDue to be true, so the new clock is read at once.
    changedByHand_ = true;
}

std::int64_t NightLight::Now() const
{
    return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

void NightLight::TakeSettings()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        schedule_ = ScheduleFromSettings();
        // A new schedule drops any hold or pause.
        heldKelvin_ = 0;
        pausedUntilMs_ = 0;
        changedByHand_ = true;
    }
    emit StateChanged();
}

void NightLight::SetEnabled(bool on)
{
    NightSettings.nightLight = on;
    TakeSettings();
}

std::int64_t NightLight::NextBoundary(std::int64_t nowMs) const
{
    NightSpan night;
    if (!NightAround(schedule_, nowMs, zone_, night))
        return neverMs;
    // Before the night span the next boundary is its start; inside it, its end.
    const std::int64_t next = nowMs < night.startMs ? night.startMs : night.endMs;
    // Anything more than 2^50 ms ahead (about 35,700 years) counts as never.
    return next > nowMs + (std::int64_t(1) << 50) ? neverMs : next;
}

void NightLight::HoldKelvin(int kelvin)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::int64_t now = Now();
        heldKelvin_ = std::clamp(kelvin, minNightKelvin, neutralKelvin);
        holdUntilMs_ = NextBoundary(now);
        // Clears the pause because ReadingAt checks the pause first, which would otherwise hide
        // the hold.
        pausedUntilMs_ = 0;
        changedByHand_ = true;
    }
    emit StateChanged();
}

void NightLight::PauseUntilTomorrow(bool pause)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pausedUntilMs_ = 0;
        heldKelvin_ = 0;
        changedByHand_ = true;
        // Pausing and unpausing both drop a hold; false leaves neither a pause nor a hold.
        if (pause)
            pausedUntilMs_ = PauseEnd(Now());
    }
    emit StateChanged();
}

std::int64_t NightLight::PauseEnd(std::int64_t now) const
{
    NightSpan night;
    // A scheduled night ends the pause at its end. Otherwise the pause ends at the next local
    // noon: from 11:00 that is 12:00 the same day, and from 12:00 on it is noon the next day.
    if (schedule_.kind != NightSchedule::Always && NightAround(schedule_, now, zone_, night)
        && night.endMs < now + (std::int64_t(1) << 50))
        return night.endMs;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(now, zone_);
    QDateTime noon(local.date(), QTime(12, 0), zone_);
    if (noon <= local)
        noon = QDateTime(local.date().addDays(1), QTime(12, 0), zone_);
    return noon.toMSecsSinceEpoch();
}

bool NightLight::Paused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pausedUntilMs_ != 0;
}

NightReading NightLight::ReadingAt(std::int64_t nowMs) const
{
    // A pause comes before a hold, and a hold before the schedule. Update calls this with mutex_
    // held.
    if (pausedUntilMs_ != 0 && nowMs < pausedUntilMs_)
        return { neutralKelvin, pausedUntilMs_, false };
    if (heldKelvin_ != 0 && nowMs < holdUntilMs_)
        return { heldKelvin_, holdUntilMs_, false };
    return ScheduledTemperature(schedule_, nowMs, zone_);
}

bool NightLight::UpdateDue() const
{
    // Reads the flag without the lock; a missed set only delays the update to the next poll.
    return changedByHand_.load(std::memory_order_relaxed) || Now() >= NextChangeMs();
}

bool NightLight::Update()
{
    int kelvin = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared first, under the lock, so a setter that runs after this point triggers another
        // update.
        changedByHand_ = false;
        const std::int64_t now = Now();
        if (pausedUntilMs_ != 0 && now >= pausedUntilMs_)
            pausedUntilMs_ = 0;
        if (heldKelvin_ != 0 && now >= holdUntilMs_)
            heldKelvin_ = 0;
        const NightReading reading = ReadingAt(now);
        kelvin = reading.kelvin;
        nextChangeMs_ = reading.nextChangeMs;
        fading_ = reading.fading;
        // nextChangeMs_ and fading_ are stored even when the temperature stays the same; only the
        // signal is skipped.
        if (kelvin_.exchange(kelvin) == kelvin)
            return false;
    }
    emit TemperatureChanged(kelvin);
    return true;
}

// ------------------------------------------------------------ kept-out monitors
//
// NightLightKeptOut.txt: one monitor a line, its DeviceID, DeviceKey and
// DeviceString (the fields that identify a monitor in Tree.txt) separated
// by tabs.

namespace {

QByteArray Field(const char* text, std::size_t size)
{
    // strnlen stops at the array size, so a field that fills its array without a terminator is
    // still bounded.
    return QByteArray(text, static_cast<qsizetype>(strnlen(text, size)));
}

} // namespace

bool NightLight::KeptOut(const DisplayDeviceA& m) const
{
    const QByteArray id = Field(m.DeviceID, sizeof m.DeviceID);
    const QByteArray key = Field(m.DeviceKey, sizeof m.DeviceKey);
    const QByteArray description = Field(m.DeviceString, sizeof m.DeviceString);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(keptOut_.begin(), keptOut_.end(),
                       [&](const Identity& k) { return k.id == id && k.key == key && k.description == description; });
}

void NightLight::SetKeptOut(const DisplayDeviceA& m, bool keptOut)
{
    const Identity identity { Field(m.DeviceID, sizeof m.DeviceID), Field(m.DeviceKey, sizeof m.DeviceKey),
                              Field(m.DeviceString, sizeof m.DeviceString) };
    std::lock_guard<std::mutex> lock(mutex_);
    // Any existing copy is removed first, so marking twice keeps one entry.
    keptOut_.erase(std::remove_if(keptOut_.begin(), keptOut_.end(),
                                  [&](const Identity& k) {
                                      return k.id == identity.id && k.key == identity.key
                                          && k.description == identity.description;
                                  }),
                   keptOut_.end());
    if (keptOut)
        keptOut_.push_back(identity);
    // Bumped on every call, even when the list ended up the same.
    keptOutGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

void NightLight::SetKeptOutFilePath(const QString& path)
{
    keptOutPath_ = path;
}

void NightLight::LoadKeptOut()
{
    std::vector<Identity> read;
    QFile file(keptOutPath_);
    // A missing file, or one that cannot be opened, leaves the list empty; the read is limited to
    // 1 MiB.
    if (file.exists()) {
        QByteArray reason;
        if (!OpenDataFile(file, QIODevice::ReadOnly, &reason, 1024 * 1024)) {
            LogEvent log;
            log << "Night light: " << (reason.isEmpty() ? keptOutPath_.toLocal8Bit() + " cannot be opened." : reason)
                << Eol;
        } else {
            int lineNumber = 0;
            for (const QByteArray& line : file.readAll().split('\n')) {
                ++lineNumber;
                if (line.trimmed().isEmpty())
                    continue;
                const QList<QByteArray> fields = line.split('\t');
                // Line numbers start at 1, and blank lines count toward them.
                if (fields.size() != 3) {
                    LogEvent log;
                    log << "Night light: line " << lineNumber << " of " << keptOutPath_.toLocal8Bit()
                        << " is not a monitor's identity; skipped." << Eol;
                    continue;
                }
                read.push_back({ fields[0], fields[1], fields[2] });
            }
        }
    }
    // The file is read without the lock; the whole list is then replaced at once.
    std::lock_guard<std::mutex> lock(mutex_);
    keptOut_ = std::move(read);
    keptOutGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

bool NightLight::SaveKeptOut()
{
    QByteArray text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Identity& k : keptOut_)
            text += k.id + '\t' + k.key + '\t' + k.description + '\n';
    }
    // The text is built under the lock, and the file is written after the lock is released.
    return SaveWholeFileLogged(keptOutPath_, text, "Night light monitors", SaveLogStart::Plain);
}
