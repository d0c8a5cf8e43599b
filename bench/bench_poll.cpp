// Cost of one poll of the X11 backend on the dummy X server: the enumeration
// the loop makes at every period (adapters, monitors, current modes) plus one
// ramp read per active monitor (the lock check), for 1, 4 and 16 attached
// monitors. Prints wall and CPU microseconds per poll (ours and the X
// server's) and X round trips per poll. Then the lock check of a thread that
// watches, between changes: with the gamma fetched (FetchGammaIfUnchanged,
// the X11 backend's), and the check alone (ConfigurationUnchanged, what GNOME
// under X11 asks, as mutter's tables are never read there).
//
//   bench_poll            starts its own server with scripts/xdummy
//   bench_poll :N PID     uses a running dummy server (PID for its CPU time)

#include "benchcost.h"
#include "display/x11/x11display.h"
#include "support/xtest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace benchcost;

int Poll(X11Display& display, const std::vector<DeviceContextHandle>& contexts)
{
    int active = 0;
    DisplayDeviceA adapter;
    for (std::uint32_t a = 0; display.EnumDevices(nullptr, a, adapter); ++a) {
        DisplayDeviceA monitor;
        for (std::uint32_t m = 0; display.EnumDevices(adapter.DeviceName, m, monitor); ++m) {
            if (!(monitor.StateFlags & displayDeviceActive))
                continue;
            DevModeA mode;
            display.EnumSettings(adapter.DeviceName, enumCurrentSettings, mode);
            ++active;
        }
    }
    DeviceRampBlock block;
    for (DeviceContextHandle dc : contexts)
        display.GetGammaRamp(dc, block);
    return active;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QByteArray displayName;
    qint64 serverPid = 0;
    QTemporaryDir state;
    const QString script = QStringLiteral(RK_SOURCE_DIR "/scripts/xdummy");
    bool ownServer = false;
    if (argc > 1) {
        displayName = argv[1];
        serverPid = argc > 2 ? QByteArray(argv[2]).toLongLong() : 0;
    } else {
        if (QProcess::execute(script, { QStringLiteral("start"), state.path() }) != 0) {
            std::fprintf(stderr, "bench_poll: the dummy X server did not start\n");
            return 1;
        }
        ownServer = true;
        QFile displayFile(state.filePath(QStringLiteral("display")));
        QFile pidFile(state.filePath(QStringLiteral("pid")));
        if (!displayFile.open(QIODevice::ReadOnly) || !pidFile.open(QIODevice::ReadOnly))
            return 1;
        displayName = displayFile.readAll().trimmed();
        serverPid = pidFile.readAll().trimmed().toLongLong();
    }

    std::printf("One poll (enumeration + one ramp read per monitor), X11 RandR on the dummy server %s\n",
                displayName.constData());
    std::printf("%9s %8s %12s %12s %14s %12s\n", "monitors", "polls", "wall us", "cpu us", "server cpu us",
                "round trips");
    int status = 0;
    std::vector<std::string> checkRows;
    for (int count : { 1, 4, 16 }) {
        QString error;
        if (!ResetOutputs(displayName, &error)) {
            std::fprintf(stderr, "bench_poll: %s\n", qPrintable(error));
            status = 1;
            break;
        }
        for (int i = 1; i < count; ++i) {
            if (!AttachOutput(displayName, i, QStringLiteral("640x480"), &error)) {
                std::fprintf(stderr, "bench_poll: %s\n", qPrintable(error));
                status = 1;
            }
        }
        X11Display display(displayName);
        std::vector<DeviceContextHandle> contexts;
        DisplayDeviceA adapter;
        for (std::uint32_t a = 0; display.EnumDevices(nullptr, a, adapter); ++a) {
            DisplayDeviceA monitor;
            if (display.EnumDevices(adapter.DeviceName, 0, monitor) && (monitor.StateFlags & displayDeviceActive))
                contexts.push_back(display.CreateContext(adapter.DeviceName));
        }
        const int found = Poll(display, contexts); // warm: the resources are known from here on
        const int polls = 1000;
        const Cost poll = Measure(display, serverPid, polls, [&] { Poll(display, contexts); });
        std::printf("%9d %8d %12.1f %12.1f %14.1f %12.2f\n", found, polls, poll.wall, poll.cpu, poll.server,
                    poll.trips);

        // Between changes, under a watch: the check answers from the
        // snapshot enumerated under it.
        const std::unique_ptr<DisplayWatch> watch = display.Watch();
        watch->TakeChanges();
        Poll(display, contexts);
        const Cost fetch = Measure(display, serverPid, polls, [&] { display.FetchGammaIfUnchanged(); });
        const Cost check = Measure(display, serverPid, polls, [&] { display.ConfigurationUnchanged(); });
        if (!display.ConfigurationUnchanged())
            std::fprintf(stderr, "bench_poll: the watched configuration counted as changed\n");
        char row[160];
        std::snprintf(row, sizeof row, "%9d %16.1f %12.1f %12.2f %16.1f %12.1f %12.2f\n", found, fetch.wall,
                      fetch.server, fetch.trips, check.wall, check.server, check.trips);
        checkRows.emplace_back(row);
        for (DeviceContextHandle dc : contexts)
            display.ReleaseContext(dc);
    }
    std::printf("\nThe lock check between changes, under a watch: gamma fetched, and the check alone\n");
    std::printf("%9s %16s %12s %12s %16s %12s %12s\n", "monitors", "fetch wall us", "server us", "round trips",
                "check wall us", "server us", "round trips");
    for (const std::string& row : checkRows)
        std::printf("%s", row.c_str());
    if (ownServer)
        QProcess::execute(script, { QStringLiteral("stop"), state.path() });
    return status;
}
