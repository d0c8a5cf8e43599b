// The polling loop as it runs, on the dummy X server, for 1, 4 and 16
// monitors with lockLoadedProfiles on and nothing changing:
//   - CPU time per idle poll (this process, with the loop polling without pause)
//   - X round trips per poll (the X11 backend's own count)
//   - time from another program's ramp change to its restore, divided by
//     pollingPeriod (mean and worst of several changes at random phases)
// and the time StopLoopThread takes when the loop sleeps a 60 s period.
//
//   bench_loop            starts its own server with scripts/xdummy
//   bench_loop :N         uses a running dummy server

#include "benchcost.h"
#include "core/activitylog.h"
#include "display/display.h"
#include "display/x11/x11display.h"
#include "display/x11/xcbreply.h"
#include "live/livedisplays.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "support/xtest.h"
#include "tree/tree.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

namespace {

using benchcost::ProcessCpuMicroseconds;
using Clock = std::chrono::steady_clock;

// Checks every `granularity` microseconds: coarse while CPU time is measured,
// so that the waiting costs next to nothing.
void WaitForPolls(std::uint64_t n, unsigned long granularity = 200)
{
    // Counts from the current poll count, so the wait is for n more polls from now, not for a
    // total. At the default granularity of 200 us the waiting thread wakes often; a caller
    // measuring CPU passes a larger value.
    const std::uint64_t target = loopThread->PollCount() + n;
    while (loopThread->PollCount() < target)
        QThread::usleep(granularity);
}

// Another program: changes and reads CRTC gamma over its own connection.
class OtherProgram
{
public:
    // Opens its own xcb connection, so its gamma changes come from a client other than the
    // X11Display the loop uses.
    explicit OtherProgram(const QByteArray& display)
        : c_(xcb_connect(display.constData(), nullptr))
    { }

    xcb_randr_crtc_t Crtc(const QByteArray& outputName) { return OutputCrtc(c_.get(), outputName); }

    // Writes all three channels at 256 entries. xcb_request_check waits for the server's reply, so
    // the ramp is in place before the caller starts timing. Any error is dropped.
    void Set(xcb_randr_crtc_t crtc, const GammaRamp& ramp)
    {
        XcbReply<xcb_generic_error_t> error(
            xcb_request_check(c_.get(),
                              xcb_randr_set_crtc_gamma_checked(c_.get(), crtc, 256, ramp.red.data(), ramp.green.data(),
                                                               ramp.blue.data())));
    }

    // True only when the CRTC reports exactly 256 entries and every entry of red, green and blue
    // equals channel 0, 1 and 2 of the ramp. A failed request counts as not holding.
    bool Holds(xcb_randr_crtc_t crtc, const GammaRamp& ramp)
    {
        XcbReply<xcb_randr_get_crtc_gamma_reply_t> g(
            xcb_randr_get_crtc_gamma_reply(c_.get(), xcb_randr_get_crtc_gamma(c_.get(), crtc), nullptr));
        if (!g || g->size != 256)
            return false;
        const std::uint16_t* ch[3] = { xcb_randr_get_crtc_gamma_red(g.get()), xcb_randr_get_crtc_gamma_green(g.get()),
                                       xcb_randr_get_crtc_gamma_blue(g.get()) };
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i)
                if (ch[c][i] != ramp[c][i])
                    return false;
        return true;
    }

private:
    XcbConnection c_;
};

// Red is squared, green linear and blue scaled by 0.9, so the three channels differ. At i = 128: x
// ≈ 0.502, red 16512, green 32896, blue 29606.
GammaRamp ProfileRamp()
{
    GammaRamp ramp;
    for (int i = 0; i < 256; ++i) {
        const double x = i / 255.0;
        ramp.red[i] = static_cast<std::uint16_t>(65535 * x * x);
        ramp.green[i] = static_cast<std::uint16_t>(65535 * x);
        ramp.blue[i] = static_cast<std::uint16_t>(65535 * x * 0.9);
    }
    return ramp;
}

// Channel slopes of 100, 150 and 200 per step. The largest value, 255 * 200 = 51000, fits in 16
// bits.
GammaRamp Foreign()
{
    GammaRamp ramp;
    for (int i = 0; i < 256; ++i) {
        ramp.red[i] = static_cast<std::uint16_t>(i * 100);
        ramp.green[i] = static_cast<std::uint16_t>(i * 150);
        ramp.blue[i] = static_cast<std::uint16_t>(i * 200);
    }
    return ramp;
}

} // namespace

// Measures each monitor count in turn: an unpaused poll run for CPU and round trips, then restore
// latency at a 200 ms period. Last comes the stop latency during a 60 s sleep.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir state;
    const QString script = QStringLiteral(RK_SOURCE_DIR "/scripts/xdummy");
    QByteArray displayName;
    bool ownServer = false;
    // With a display given, the server is not started here and is not stopped at the end.
    if (argc > 1) {
        displayName = argv[1];
    } else {
        if (QProcess::execute(script, { QStringLiteral("start"), state.path() }) != 0) {
            std::fprintf(stderr, "bench_loop: the dummy X server did not start\n");
            return 1;
        }
        ownServer = true;
        QFile displayFile(state.filePath(QStringLiteral("display")));
        if (!displayFile.open(QIODevice::ReadOnly))
            return 1;
        displayName = displayFile.readAll().trimmed();
    }

    OpenActivityLog(state.filePath(QStringLiteral("Log.txt")));
    BuildBuiltInCurves();
    CreateLoopThread();
    auto ownedDisplay = std::make_unique<X11Display>(displayName);
    X11Display* x11 = ownedDisplay.get();
    // SetActiveDisplay takes the unique_ptr; x11 stays usable for RoundTrips as long as that
    // display stays active.
    SetActiveDisplay(std::move(ownedDisplay));
    OtherProgram other(displayName);
    AppSettings.lockLoadedProfiles = true;
    const GammaRamp profile = ProfileRamp();
    const GammaRamp foreign = Foreign();
    // The fixed seed makes the random phases repeat from run to run.
    std::mt19937 random(12345);

    std::printf("The polling loop on the dummy X server %s, lockLoadedProfiles on, nothing changing\n",
                displayName.constData());
    std::printf("%9s %8s %14s %12s %22s %16s\n", "monitors", "polls", "cpu us/poll", "round trips",
                "restore/period mean", "restore/period max");
    int status = 0;
    for (int count : { 1, 4, 16 }) {
        QString error;
        // A failed reset ends every remaining count. A failed attach is only reported, so fewer
        // monitors than count may be attached; the row prints n, the number found.
        if (!ResetOutputs(displayName, &error)) {
            std::fprintf(stderr, "bench_loop: %s\n", qPrintable(error));
            status = 1;
            break;
        }
        for (int i = 1; i < count; ++i) {
            if (!AttachOutput(displayName, i, QStringLiteral("640x480"), &error))
                std::fprintf(stderr, "bench_loop: %s\n", qPrintable(error));
        }

        // Linear, a tint and a profile in turn.
        ClearDisplays(liveDisplays);
        associationTree.DeleteAllMonitors();
        LiveDisplayList attached;
        PollDisplays(attached);
        std::vector<QByteArray> outputs;
        std::vector<GammaRamp> held;
        int n = 0;
        // Monitor n gets LINEAR, the GREEN tint or a file profile by n % 3. held and outputs are
        // filled in the same order, so index m names both an output and the ramp it should hold.
        for (LiveDisplayEntry* e = attached.first(); e; e = e->next.get(), ++n) {
            associationTree.AppendMonitor(e->displayDevice);
            associationTree.SetGlobal(true);
            Mode* mode = associationTree.currentMonitor()->globalMode.get();
            if (n % 3 == 0) {
                mode->profileName = QStringLiteral("LINEAR");
                held.push_back(BuiltInCurves.linearRamp);
            } else if (n % 3 == 1) {
                mode->profileName = QStringLiteral("GREEN");
                held.push_back(FindTint("GREEN")->ramp);
            } else {
                mode->profileName = QStringLiteral("/profiles/bench.icc");
                mode->ramp = profile;
                mode->hasFileRamp = true;
                held.push_back(profile);
            }
            outputs.push_back(e->displayDevice.DeviceName);
        }

        // CPU and round trips: the loop polling without pause (below the
        // floor the program keeps).
        pollingPeriodFloor = 0;
        // With the floor and the period both 0, the loop polls back to back, so CPU per poll is
        // not diluted by sleeping.
        AppSettings.pollingPeriod = 0;
        suppressChangeMessage = true;
        StartLoopThread();
        // Twenty polls first, so the measured run starts after the loop is under way.
        WaitForPolls(20);
        const int polls = 2000;
        const std::uint64_t tripsBefore = x11->RoundTrips();
        const std::uint64_t pollsBefore = loopThread->PollCount();
        const double cpuBefore = ProcessCpuMicroseconds();
        // Checking only every 50 ms keeps this thread's own wakeups out of the process CPU being
        // measured.
        WaitForPolls(polls, 50000);
        const double cpu = ProcessCpuMicroseconds() - cpuBefore;
        // Because the count is checked every 50 ms, done can exceed polls; per-poll figures divide
        // by done.
        const std::uint64_t done = loopThread->PollCount() - pollsBefore;
        const double trips = double(x11->RoundTrips() - tripsBefore) / double(done);
        StopLoopThread();

        // Restore latency at a realistic period.
        const int period = 200;
        AppSettings.pollingPeriod = period;
        StartLoopThread();
        WaitForPolls(2);
        double sum = 0, worst = 0;
        const int changes = 8;
        for (int k = 0; k < changes; ++k) {
            // A random wait of 0 to period ms puts each change at a different phase of the loop's
            // sleep.
            QThread::msleep(std::uniform_int_distribution<int>(0, period)(random));
            // Changes cycle over the outputs; with one monitor all eight land on output 0.
            const int m = k % int(outputs.size());
            const xcb_randr_crtc_t crtc = other.Crtc(outputs[m]);
            other.Set(crtc, foreign);
            const auto changed = Clock::now();
            // Re-reads every 200 us until the held ramp is back, giving up after 10 s. A timed-out
            // change then counts about 10 s.
            while (!other.Holds(crtc, held[m]) && Clock::now() - changed < std::chrono::seconds(10))
                QThread::usleep(200);
            // Restore time in periods: a restore after 150 ms at a 200 ms period gives 0.75.
            const double ratio = std::chrono::duration<double, std::milli>(Clock::now() - changed).count() / period;
            sum += ratio;
            worst = std::max(worst, ratio);
        }
        StopLoopThread();
        std::printf("%9d %8llu %14.1f %12.2f %22.2f %16.2f\n", n, static_cast<unsigned long long>(done),
                    cpu / double(done), trips, sum / changes, worst);
    }

    // How long a stop takes while the loop sleeps a long period.
    AppSettings.pollingPeriod = 60000;
    // A 60 s period means that after the first poll the loop is asleep for the whole stop.
    StartLoopThread();
    WaitForPolls(1);
    // The 100 ms wait lets the loop enter that sleep before the stop is timed.
    QThread::msleep(100);
    const auto before = Clock::now();
    StopLoopThread();
    std::printf("StopLoopThread during a 60 s sleep: %.1f us\n",
                std::chrono::duration<double, std::micro>(Clock::now() - before).count());

    // The displays are cleared and the log closed before the server is stopped, and only a server
    // started here is stopped.
    ClearDisplays(liveDisplays);
    CloseActivityLog();
    if (ownServer)
        QProcess::execute(script, { QStringLiteral("stop"), state.path() });
    return status;
}
