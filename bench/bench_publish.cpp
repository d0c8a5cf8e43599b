// What telling colour-managed programs costs on the dummy X server: putting a
// profile of 3 KiB, 1 MiB and 16 MiB into an output's _ICC_PROFILE and the
// root window's, checking that it is still there (what a change of
// association does first) and taking it away. Once with the server's own
// request size (big requests: one request up to 16 MiB) and once in parts of
// 256 KiB, as on a server without big requests. Prints wall and CPU
// milliseconds (ours and the X server's) per step and round trips.
//
//   bench_publish            starts its own server with scripts/xdummy
//   bench_publish :N PID     uses a running dummy server (PID for its CPU time)

#include "benchcost.h"
#include "display/x11/x11display.h"
#include "support/xtest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <string>

using benchcost::Cost;
using benchcost::Measure;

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
            std::fprintf(stderr, "bench_publish: the dummy X server did not start\n");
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
    QString error;
    if (!ResetOutputs(displayName, &error)) {
        std::fprintf(stderr, "bench_publish: %s\n", qPrintable(error));
        return 1;
    }

    X11Display display(displayName);
    const std::vector<ProfilePlace> places = display.ProfilePlaces("DUMMY0");
    if (places.size() != 2) {
        std::fprintf(stderr, "bench_publish: DUMMY0 should have an output and a root window place\n");
        return 1;
    }
    std::printf("Publishing a profile on DUMMY0's output and the root window, dummy X server %s (ms per step)\n",
                displayName.constData());
    std::printf("%9s %10s %-9s %9s %9s %11s %11s\n", "profile", "requests", "step", "wall", "cpu", "server cpu",
                "round trips");
    int status = 0;
    for (std::size_t limit : { std::size_t(0), std::size_t(256 * 1024) }) {
        display.LimitRequestSize(limit);
        for (std::size_t size : { std::size_t(3 * 1024), std::size_t(1024 * 1024), std::size_t(16 * 1024 * 1024) }) {
            std::string profile(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                profile[i] = static_cast<char>((i * 7919) >> 3);
            const ProfileFingerprint fingerprint = FingerprintOf(profile);
            const int rounds = size > 1024 * 1024 ? 5 : 50;
            bool ok = true;
            const Cost publish = Measure(display, serverPid, rounds, [&] {
                for (const ProfilePlace& place : places)
                    ok = display.PublishProfile(place, profile) && ok;
            });
            const Cost check = Measure(display, serverPid, rounds, [&] {
                for (const ProfilePlace& place : places)
                    ok = display.CheckProfilePlace(place, fingerprint) == PlaceHolds::Expected && ok;
            });
            const Cost withdraw = Measure(display, serverPid, rounds, [&] {
                for (const ProfilePlace& place : places)
                    ok = display.WithdrawProfile(place) && ok;
                for (const ProfilePlace& place : places) // back for the next round
                    display.PublishProfile(place, profile);
            });
            for (const ProfilePlace& place : places)
                display.WithdrawProfile(place);
            if (!ok) {
                std::fprintf(stderr, "bench_publish: a step failed at %zu bytes\n", size);
                status = 1;
            }
            const std::string requests = limit ? "256 KiB" : "server's";
            const std::string sizeText
                = size >= 1024 * 1024 ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB";
            const auto row = [&](const char* step, const Cost& c) {
                std::printf("%9s %10s %-9s %9.2f %9.2f %11.2f %11.1f\n", sizeText.c_str(), requests.c_str(), step,
                            c.wall / 1e3, c.cpu / 1e3, c.server < 0 ? -1.0 : c.server / 1e3, c.trips);
            };
            row("publish", publish);
            row("check", check);
            row("withdraw*", withdraw);
        }
    }
    std::printf("* withdraw includes publishing it again for the next round\n");
    if (ownServer)
        QProcess::execute(script, { QStringLiteral("stop"), state.path() });
    return status;
}
