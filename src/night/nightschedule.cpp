#include "nightschedule.h"

#include "nightcolour.h"
#include "sunclock.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <cmath>

namespace {

constexpr std::int64_t minuteMs = 60 * 1000;
constexpr std::int64_t dayMs = 24 * 60 * minuteMs;
// How far the sun's crossings are looked for on either side of now: polar
// nights and days last longer, and are then taken as without end.
constexpr std::int64_t sunReachMs = 2 * dayMs;
constexpr std::int64_t sunScanMs = 10 * minuteMs;
constexpr std::int64_t farMs = std::int64_t(1) << 60;

std::int64_t LocalMs(const QDate& date, int minute, const QTimeZone& zone)
{
    // A clock time the DST change skips is taken as Qt does: moved forward
    // by the gap.
    return QDateTime(date, QTime(minute / 60, minute % 60), zone).toMSecsSinceEpoch();
}

bool TimesNight(const NightSchedule& s, std::int64_t nowMs, const QTimeZone& zone, NightSpan& night)
{
    if (s.fromMinute == s.toMinute)
        return false; // an empty night
    const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs, zone).date();
    // The nights that began yesterday and today, and the one of tomorrow.
    for (int day = -1; day <= 1; ++day) {
        const QDate start = today.addDays(day);
        const QDate end = s.toMinute > s.fromMinute ? start : start.addDays(1);
        const NightSpan span { LocalMs(start, s.fromMinute, zone), LocalMs(end, s.toMinute, zone) };
        if (nowMs < span.endMs) {
            night = span;
            return true;
        }
    }
    return false;
}

bool SunDown(const NightSchedule& s, std::int64_t ms)
{
    return SolarElevation(s.latitude, s.longitude, ms) < sunsetElevation;
}

// The moment between a and b (a < b, SunDown differs) where it changes, to
// the second.
std::int64_t Crossing(const NightSchedule& s, std::int64_t a, std::int64_t b)
{
    const bool downAtA = SunDown(s, a);
    while (b - a > 1000) {
        const std::int64_t mid = a + (b - a) / 2;
        if (SunDown(s, mid) == downAtA)
            a = mid;
        else
            b = mid;
    }
    return b;
}

// Scans from `from` in direction step (±sunScanMs) for the first change of
// SunDown within sunReachMs; the moment, or nothing.
bool FindCrossing(const NightSchedule& s, std::int64_t from, std::int64_t step, std::int64_t& at)
{
    const bool downAtFrom = SunDown(s, from);
    for (std::int64_t t = from + step; std::llabs(t - from) <= sunReachMs; t += step) {
        if (SunDown(s, t) != downAtFrom) {
            at = step > 0 ? Crossing(s, t - step, t) : Crossing(s, t, t - step);
            return true;
        }
    }
    return false;
}

bool SunNight(const NightSchedule& s, std::int64_t nowMs, NightSpan& night)
{
    std::int64_t at = 0;
    if (SunDown(s, nowMs)) {
        night.startMs = FindCrossing(s, nowMs, -sunScanMs, at) ? at : nowMs - farMs;
        night.endMs = FindCrossing(s, nowMs, sunScanMs, at) ? at : nowMs + farMs;
        return true;
    }
    // Day: the next sunset, and the sunrise after it.
    if (!FindCrossing(s, nowMs, sunScanMs, at))
        return false; // polar day
    night.startMs = at;
    night.endMs = FindCrossing(s, at + 1000, sunScanMs, at) ? at : night.startMs + farMs;
    return true;
}

} // namespace

int FadeStepCount(int nightKelvin)
{
    const int span = neutralKelvin - std::clamp(nightKelvin, minNightKelvin, neutralKelvin);
    return (span + fadeStepKelvin - 1) / fadeStepKelvin;
}

bool NightAround(const NightSchedule& s, std::int64_t nowMs, const QTimeZone& zone, NightSpan& night)
{
    if (!s.enabled)
        return false;
    switch (s.kind) {
    case NightSchedule::Always:
        night = { nowMs - farMs, nowMs + farMs };
        return true;
    case NightSchedule::Times:
        return TimesNight(s, nowMs, zone, night);
    case NightSchedule::Sun:
        return SunNight(s, nowMs, night);
    }
    return false;
}

NightReading ScheduledTemperature(const NightSchedule& s, std::int64_t nowMs, const QTimeZone& zone)
{
    NightReading reading;
    NightSpan night;
    if (!NightAround(s, nowMs, zone, night))
        return reading;
    const int nightKelvin = std::clamp(s.nightKelvin, minNightKelvin, neutralKelvin);
    if (nowMs < night.startMs) {
        reading.nextChangeMs = night.startMs;
        return reading;
    }
    const int steps = FadeStepCount(nightKelvin);
    const std::int64_t fadeMs
        = std::min<std::int64_t>(std::int64_t(s.fadeMinutes) * minuteMs, (night.endMs - night.startMs) / 2);
    // Step i of a fade (0 … steps) is in force from fadeStart + i * fadeMs /
    // steps on; kelvin moves linearly with the step.
    const auto stepKelvin = [&](int i) { return neutralKelvin - (neutralKelvin - nightKelvin) * i / steps; };
    if (steps == 0 || fadeMs <= 0) {
        reading.kelvin = nightKelvin;
        reading.nextChangeMs = night.endMs - nowMs > farMs / 2 ? neverMs : night.endMs;
        return reading;
    }
    const std::int64_t fullFrom = night.startMs + fadeMs;
    const std::int64_t coolFrom = night.endMs - fadeMs;
    if (nowMs < fullFrom) { // warming
        const std::int64_t i = (nowMs - night.startMs) * steps / fadeMs + 1;
        reading.kelvin = stepKelvin(static_cast<int>(std::min<std::int64_t>(i, steps)));
        reading.fading = true;
        reading.nextChangeMs = i >= steps ? coolFrom : night.startMs + (i * fadeMs + steps - 1) / steps;
    } else if (nowMs < coolFrom) {
        reading.kelvin = nightKelvin;
        reading.nextChangeMs = coolFrom;
    } else if (nowMs < night.endMs) { // cooling: step steps-1 first, step 0 at the end
        const std::int64_t i = (nowMs - coolFrom) * steps / fadeMs + 1;
        reading.kelvin = stepKelvin(static_cast<int>(steps - std::min<std::int64_t>(i, steps)));
        reading.fading = true;
        reading.nextChangeMs = coolFrom + (i * fadeMs + steps - 1) / steps;
    } else {
        reading.nextChangeMs = night.endMs; // not reached: NightAround gives a night not yet ended
    }
    if (reading.nextChangeMs > night.endMs)
        reading.nextChangeMs = night.endMs;
    if (reading.nextChangeMs - nowMs > farMs / 2)
        reading.nextChangeMs = neverMs; // a night without end
    return reading;
}
