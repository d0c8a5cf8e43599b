#pragma once

// What the benchmarks measure on the dummy X server: CPU time (ours and the
// server's) and the mean cost of a call, in microseconds.

#include "display/x11/x11display.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <unistd.h>

namespace benchcost {

inline double ProcessCpuMicroseconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// utime + stime of another process (-1 when unknown); the kernel counts it
// in clock ticks.
inline double OtherProcessCpuMicroseconds(qint64 pid)
{
    if (pid <= 0)
        return -1;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) * 1e6 / sysconf(_SC_CLK_TCK);
}

// The mean cost of one call: wall time, our CPU and the X server's CPU
// (-1 when unknown), in microseconds, and X round trips.
struct Cost
{
    double wall = 0;
    double cpu = 0;
    double server = 0;
    double trips = 0;
};

template <class Fn> Cost Measure(X11Display& display, qint64 serverPid, int calls, Fn fn)
{
    const std::uint64_t trips = display.RoundTrips();
    const double cpu = ProcessCpuMicroseconds();
    const double server = OtherProcessCpuMicroseconds(serverPid);
    const auto wall = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        fn();
    Cost cost;
    cost.wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall).count() / calls;
    cost.cpu = (ProcessCpuMicroseconds() - cpu) / calls;
    cost.server = server < 0 ? -1 : (OtherProcessCpuMicroseconds(serverPid) - server) / calls;
    cost.trips = double(display.RoundTrips() - trips) / calls;
    return cost;
}

} // namespace benchcost
