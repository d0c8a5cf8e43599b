#pragma once

#include <QDateTime>
#include <QTimeZone>

#include <cstdint>
#include <limits>

// When the night light is warm, as plain values: the settings of
// NightLight.txt, read by the caller.
struct NightSchedule
{
    enum Kind
    {
        Always = 0,
        Times = 1, // fromMinute to toMinute, local clock time
        Sun = 2, // sunset to sunrise at latitude, longitude
    };
    bool enabled = false;
    int kind = Times;
    int nightKelvin = 4000;
    int fromMinute = 20 * 60;
    int toMinute = 6 * 60;
    double latitude = 0; // degrees, north positive
    double longitude = 0; // degrees, east positive
    int fadeMinutes = 30;
};

inline constexpr std::int64_t neverMs = std::numeric_limits<std::int64_t>::max();

// A night: from startMs to endMs (ms since the epoch, UTC). A night that
// began or ends beyond the few days looked at (polar night) has its start or
// end at the far edge.
struct NightSpan
{
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
};

// The temperature the schedule asks for at nowMs, and when that next changes.
struct NightReading
{
    int kelvin = 6500;
    std::int64_t nextChangeMs = neverMs; // neverMs: nothing ahead
    bool fading = false; // within a fade: the next change is one step on
};

// The fade moves in steps of at most this many kelvin, evenly spread over
// the fade; each step is too small to be seen.
inline constexpr int fadeStepKelvin = 50;
// The number of steps of a fade from 6500 K to nightKelvin.
int FadeStepCount(int nightKelvin);

// The night in progress at nowMs or the next one to begin, in zone (the
// local clock of fromMinute and toMinute). False when none begins within
// the days looked at (polar day, a disabled schedule); Always gives a night
// without end.
bool NightAround(const NightSchedule& schedule, std::int64_t nowMs, const QTimeZone& zone, NightSpan& night);

// What the schedule asks for at nowMs: 6500 K by day, nightKelvin at night,
// and between them at each end a fade of fadeMinutes (shortened to half the
// night when the night is shorter than two fades): warming from the night's
// start, cooling so that the night's end is 6500 K again.
NightReading ScheduledTemperature(const NightSchedule& schedule, std::int64_t nowMs, const QTimeZone& zone);
