// The real program idle on the dummy X server beside ArgyllCMS's loader
// daemon (`dispwin -X`, Debian package argyll), for 1, 4 and 16 monitors,
// lockLoadedProfiles on and off, pollingPeriod 1000 and 2000 ms, and the
// night light on (always, 4000 K) at 1000 ms: the CPU
// each process spends per second of wall time (all its threads, from
// /proc/PID/task/*/schedstat). Then the delay from an `xrandr --mode` to the
// program's ramp being back on that CRTC.
//
// Beside them runs a bare loop: this benchmark started again as a process
// that does only what an idle lock check must (wait for the period, read
// the active CRTCs' gamma in one round trip, compare), with xcb and nothing
// else. It shows what waking up and one round trip cost on this machine; on
// a virtual machine that is most of an idle program's CPU.
//
// Each case is measured in ROUNDS windows of SECONDS each, and the median
// of each column is printed: one window on a shared machine can be off by
// half.
//
//   bench_idle [SECONDS [PROGRAM [ROUNDS]]]
// SECONDS of each window (default 10); PROGRAM the rampkeeper binary to run
// (default this build's), e.g. an older build to compare with; ROUNDS
// (default 3). Starts its own dummy X server with scripts/xdummy; installs
// nothing.

#include "display/x11/xcbreply.h"
#include "support/xtest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

// CPU time of each thread of the process, in nanoseconds, by thread id.
using ThreadTimes = std::map<QString, double>;

ThreadTimes ThreadCpu(qint64 pid)
{
    ThreadTimes times;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            times[task] = schedstat.readAll().split(' ').value(0).toDouble();
    }
    return times;
}

// Microseconds of CPU between two samples, over the threads present in both:
// an idle worker thread that ends between them (Qt's pool retires its
// threads after 30 s) would otherwise take its whole past with it.
double CpuMicroseconds(const ThreadTimes& before, const ThreadTimes& after)
{
    double ns = 0;
    for (const auto& [task, time] : after) {
        auto found = before.find(task);
        if (found != before.end())
            ns += time - found->second;
    }
    return ns / 1000;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The bare lock check (see the top of the file); runs until killed.
int BareLoop(const char* display, int period)
{
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto resources = Take(c, xcb_randr_get_screen_resources_current(c, screen->root),
                          xcb_randr_get_screen_resources_current_reply);
    if (!resources)
        return 1;
    std::vector<xcb_randr_crtc_t> active;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
        auto info = Take(c, xcb_randr_get_crtc_info(c, crtcs[i], XCB_CURRENT_TIME), xcb_randr_get_crtc_info_reply);
        if (info && info->mode != XCB_NONE)
            active.push_back(crtcs[i]);
    }
    std::vector<xcb_randr_get_crtc_gamma_cookie_t> cookies(active.size());
    static std::uint16_t expected[3 * 256];
    for (;;) {
        pollfd fd { xcb_get_file_descriptor(c), POLLIN, 0 };
        poll(&fd, 1, period);
        for (std::size_t i = 0; i < active.size(); ++i)
            cookies[i] = xcb_randr_get_crtc_gamma(c, active[i]);
        for (const auto& cookie : cookies) {
            auto gamma = Take(c, cookie, xcb_randr_get_crtc_gamma_reply);
            if (!gamma)
                return 1;
            if (std::memcmp(expected, xcb_randr_get_crtc_gamma_red(gamma.get()), 2 * gamma->size) == 0)
                expected[0] ^= 1;
        }
    }
}

// The program from a copy in its own directory, where its files land.
class Program
{
public:
    Program(const QString& binary, const QByteArray& display, bool lock, int period, bool night = false)
    {
        const QString copy = dir_.filePath(QStringLiteral("rampkeeper"));
        QFile::copy(binary, copy);
        QFile settings(dir_.filePath(QStringLiteral("Settings.txt")));
        if (settings.open(QIODevice::WriteOnly)) {
            settings.write("version = 10400\ndefCPAssocMode = 0\nloadLinearCurveByDefault = 1\n"
                           "loadLinearCurveOnExit = 0\nlockLoadedProfiles = "
                           + QByteArray::number(lock ? 1 : 0) + "\npollingPeriod = " + QByteArray::number(period)
                           + "\nLUTBitDepth = 0\nenableTrayIcon = 0\ncheckForUpdates = 0\nupdateAvailable = 0\n"
                             "runOnStartup = 0\n");
        }
        if (night) { // always on, 4000 K: every table night-lit, no step ahead
            QFile nightFile(dir_.filePath(QStringLiteral("NightLight.txt")));
            if (nightFile.open(QIODevice::WriteOnly))
                nightFile.write("nightLight = 1\nnightLightSchedule = 0\nnightLightTemperature = 4000\n");
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process_.setProcessEnvironment(env);
        process_.setWorkingDirectory(dir_.path());
        process_.start(copy, { QStringLiteral("-start"), QStringLiteral("-hide") });
        process_.waitForStarted();
    }
    ~Program()
    {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
            if (!process_.waitForFinished(5000))
                process_.kill();
        }
    }
    qint64 Pid() const { return process_.processId(); }
    // Waits until the program's first apply pass is in the log.
    bool WaitUntilApplied()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            QFile log(dir_.filePath(QStringLiteral("Log.txt")));
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains("gamma ramp - hDC"))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

// A process beside the program (dispwin, the bare loop) on the display,
// killed when the measurement ends.
class Neighbour
{
public:
    Neighbour(const QString& program, const QStringList& arguments, const QByteArray& display)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, arguments);
        process_.waitForStarted();
    }
    ~Neighbour()
    {
        process_.kill();
        process_.waitForFinished(3000);
    }
    qint64 Pid() const { return process_.state() == QProcess::Running ? process_.processId() : -1; }

private:
    QProcess process_;
};

// A CRTC's red channel, read over a connection of our own.
class GammaReader
{
public:
    explicit GammaReader(const QByteArray& display)
        : c_(xcb_connect(display.constData(), nullptr))
    { }

    xcb_randr_crtc_t Crtc(const QByteArray& outputName) { return OutputCrtc(c_.get(), outputName); }

    // True when the CRTC holds the linear ramp (what the program loads for a
    // monitor it has no association for).
    bool Linear(xcb_randr_crtc_t crtc)
    {
        auto g = Take(c_.get(), xcb_randr_get_crtc_gamma(c_.get(), crtc), xcb_randr_get_crtc_gamma_reply);
        if (!g || g->size != 256)
            return false;
        const std::uint16_t* red = xcb_randr_get_crtc_gamma_red(g.get());
        for (int i = 0; i < 256; ++i) {
            if (red[i] != i * 257)
                return false;
        }
        return true;
    }

    void SetDark(xcb_randr_crtc_t crtc)
    {
        std::vector<std::uint16_t> ramp(256);
        for (int i = 0; i < 256; ++i)
            ramp[i] = static_cast<std::uint16_t>(i * 100);
        XcbReply<xcb_generic_error_t> error(xcb_request_check(
            c_.get(), xcb_randr_set_crtc_gamma_checked(c_.get(), crtc, 256, ramp.data(), ramp.data(), ramp.data())));
    }

private:
    XcbConnection c_;
};

bool SetMonitors(const QByteArray& display, int count)
{
    QString error;
    if (!ResetOutputs(display, &error)) {
        std::fprintf(stderr, "bench_idle: %s\n", qPrintable(error));
        return false;
    }
    for (int i = 1; i < count; ++i) {
        if (!AttachOutput(display, i, QStringLiteral("640x480"), &error)) {
            std::fprintf(stderr, "bench_idle: %s\n", qPrintable(error));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--bare") == 0)
        return BareLoop(argv[2], std::atoi(argv[3]));
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 10;
    const QString binary = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(RK_BINARY);
    const int rounds = std::max(1, argc > 3 ? QByteArray(argv[3]).toInt() : 3);
    if (QStandardPaths::findExecutable(QStringLiteral("dispwin")).isEmpty()) {
        std::fprintf(stderr, "bench_idle: dispwin not found (Debian package argyll; scripts/setup installs it)\n");
        return 1;
    }
    QTemporaryDir state;
    const QString script = QStringLiteral(RK_SOURCE_DIR "/scripts/xdummy");
    if (QProcess::execute(script, { QStringLiteral("start"), state.path() }) != 0) {
        std::fprintf(stderr, "bench_idle: the dummy X server did not start\n");
        return 1;
    }
    QFile displayFile(state.filePath(QStringLiteral("display")));
    displayFile.open(QIODevice::ReadOnly);
    const QByteArray display = displayFile.readAll().trimmed();

    std::printf("%s idle beside dispwin -X on the dummy X server %s: CPU us per second, median of %d windows of "
                "%d s\n",
                qPrintable(binary), display.constData(), rounds, seconds);
    std::printf("%9s %5s %7s %6s %10s %10s %10s %7s %7s\n", "monitors", "lock", "period", "night", "program", "dispwin",
                "bare", "ratio", "bare/d");
    for (int count : { 1, 4, 16 }) {
        if (!SetMonitors(display, count))
            break;
        for (bool lock : { true, false }) {
            // The night light on (always, 4000 K) beside it off, at 1000 ms.
            for (const auto& [period, night] :
                 { std::pair(1000, false), std::pair(2000, false), std::pair(1000, true) }) {
                Neighbour dispwin(QStringLiteral("dispwin"), { QStringLiteral("-X") }, display);
                // Lock off: the bare loop has nothing to check and would not wake.
                std::unique_ptr<Neighbour> bare;
                if (lock) {
                    bare = std::make_unique<Neighbour>(
                        QCoreApplication::applicationFilePath(),
                        QStringList { QStringLiteral("--bare"), QString::fromLatin1(display), QString::number(period) },
                        display);
                }
                Program program(binary, display, lock, period, night);
                if (!program.WaitUntilApplied())
                    std::fprintf(stderr, "bench_idle: the program applied nothing\n");
                QThread::msleep(2000);
                std::vector<double> ours, theirs, floor, ratios, floorRatios;
                for (int round = 0; round < rounds; ++round) {
                    const ThreadTimes p0 = ThreadCpu(program.Pid());
                    const ThreadTimes d0 = ThreadCpu(dispwin.Pid());
                    const ThreadTimes b0 = bare ? ThreadCpu(bare->Pid()) : ThreadTimes();
                    QElapsedTimer wall;
                    wall.start();
                    QThread::sleep(seconds);
                    const double elapsed = wall.nsecsElapsed() / 1e9;
                    ours.push_back(CpuMicroseconds(p0, ThreadCpu(program.Pid())) / elapsed);
                    theirs.push_back(CpuMicroseconds(d0, ThreadCpu(dispwin.Pid())) / elapsed);
                    if (bare)
                        floor.push_back(CpuMicroseconds(b0, ThreadCpu(bare->Pid())) / elapsed);
                    if (theirs.back() > 0) {
                        ratios.push_back(ours.back() / theirs.back());
                        if (bare)
                            floorRatios.push_back(floor.back() / theirs.back());
                    }
                }
                std::printf("%9d %5s %7d %6s %10.0f %10.0f %10s %7.2f %7s\n", count, lock ? "on" : "off", period,
                            night ? "on" : "off", Median(ours), Median(theirs),
                            bare ? qPrintable(QString::number(Median(floor), 'f', 0)) : "-", Median(ratios),
                            bare ? qPrintable(QString::number(Median(floorRatios), 'f', 2)) : "-");
                std::fflush(stdout);
            }
        }
    }

    // The delay from a mode change to the program's ramp being back: a dark
    // ramp is put on DUMMY1 behind the program's back first (lock off, so
    // only the change's apply pass puts linear back).
    std::printf("\nxrandr --mode to the ramp re-applied (4 monitors, lock off), 6 changes each\n");
    std::printf("%7s %12s %12s\n", "period", "mean ms", "max ms");
    SetMonitors(display, 4);
    GammaReader reader(display);
    for (int period : { 1000, 2000 }) {
        Program program(binary, display, false, period);
        program.WaitUntilApplied();
        QThread::msleep(500);
        double sum = 0, worst = 0;
        const int changes = 6;
        for (int k = 0; k < changes; ++k) {
            const xcb_randr_crtc_t crtc = reader.Crtc("DUMMY1");
            reader.SetDark(crtc);
            QThread::msleep(137 * (k + 1) % period); // at various phases of the period
            QElapsedTimer timer;
            timer.start();
            RunXrandr(display,
                      { QStringLiteral("--output"), QStringLiteral("DUMMY1"), QStringLiteral("--mode"),
                        k % 2 ? QStringLiteral("640x480") : QStringLiteral("800x600") });
            while (!reader.Linear(reader.Crtc("DUMMY1")) && timer.elapsed() < 10000)
                QThread::usleep(500);
            const double ms = timer.nsecsElapsed() / 1e6;
            sum += ms;
            worst = std::max(worst, ms);
        }
        std::printf("%7d %12.0f %12.0f\n", period, sum / changes, worst);
    }

    QProcess::execute(script, { QStringLiteral("stop"), state.path() });
    return 0;
}
