#pragma once

// Shared by the loop tests and the window tests that run the loop: tree
// building, small profiles, waiting for polls, resetting the loop's state.
// The log comes from testlog.h.

#include "core/activitylog.h"
#include "live/livedisplays.h"
#include "loop/keptstatus.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "loop/profilepublisher.h"
#include "night/nightcolour.h"
#include "night/nightlight.h"
#include "profile/profile.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "support/testlog.h"
#include "tree/tree.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>

#include <mutex>

// QCOMPARE of two transcripts that prints both whole when they differ.
#define COMPARE_LOG(actual, expected)                                                                                  \
    do {                                                                                                               \
        const QString actual_ = (actual);                                                                              \
        const QString expected_ = (expected);                                                                          \
        if (actual_ != expected_)                                                                                      \
            qWarning().noquote() << "\n--- actual:\n" << actual_ << "\n--- expected:\n" << expected_;                  \
        QCOMPARE(actual_, expected_);                                                                                  \
    } while (false)

namespace loopfixture {

// The handles written after "Created hDC: ", in order.
inline QStringList CreatedHandles(const QByteArray& text)
{
    QStringList handles;
    static const QRegularExpression created(QStringLiteral("Created hDC: (\\S+) "));
    auto it = created.globalMatch(QString::fromLatin1(text));
    while (it.hasNext())
        handles << it.next().captured(1);
    return handles;
}

// A ramp that is no built-in curve: a gentle S with distinct channels.
inline GammaRamp ProfileRamp(int seed = 0)
{
    GammaRamp ramp;
    for (int i = 0; i < 256; ++i) {
        const double x = i / 255.0;
        const double s = x * x * (3 - 2 * x);
        ramp.red[i] = static_cast<std::uint16_t>(65535 * (0.9 * s + 0.1 * x) - seed);
        ramp.green[i] = static_cast<std::uint16_t>(65535 * (0.8 * s + 0.2 * x) * 0.98);
        ramp.blue[i] = static_cast<std::uint16_t>(65535 * (0.7 * s + 0.3 * x) * 0.95);
    }
    ramp.red[0] = ramp.green[0] = ramp.blue[0] = 0;
    return ramp;
}

inline GammaRamp Clamped(const GammaRamp& ramp, int depth)
{
    GammaRamp out = ramp;
    if (depth != 0)
        ClampToBitDepth(depth, ramp, out);
    return out;
}

// CGATS text of a ramp, the form the profile reader looks for.
inline QByteArray CgatsText(const GammaRamp& ramp)
{
    QByteArray text = "CAL\n\nORIGINATOR \"loop test\"\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\n"
                      "RGB_I RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\n\nNUMBER_OF_SETS 256\nBEGIN_DATA\n";
    for (int i = 0; i < 256; ++i) {
        text += QByteArray::number(i / 255.0, 'f', 5) + ' ' + QByteArray::number(ramp.red[i] / 65535.0, 'f', 5) + ' '
            + QByteArray::number(ramp.green[i] / 65535.0, 'f', 5) + ' '
            + QByteArray::number(ramp.blue[i] / 65535.0, 'f', 5) + '\n';
    }
    text += "END_DATA\n";
    return text;
}

// Adds a Global monitor with the given association to associationTree.
inline Mode* AddGlobalMonitor(const DisplayDeviceA& record, const QString& name)
{
    std::lock_guard<std::mutex> lock(treeLock);
    associationTree.AppendMonitor(record);
    associationTree.SetGlobal(true);
    Mode* mode = associationTree.currentMonitor()->globalMode.get();
    mode->profileName = name;
    return mode;
}

// Adds a Mode-specific monitor with one Resolution and one Mode.
inline Mode* AddModeMonitor(const DisplayDeviceA& record, const DevModeA& mode, const QString& name)
{
    std::lock_guard<std::mutex> lock(treeLock);
    associationTree.AppendMonitor(record);
    associationTree.AppendResolution(static_cast<std::int32_t>(mode.dmPelsWidth),
                                     static_cast<std::int32_t>(mode.dmPelsHeight));
    return associationTree.AppendMode(mode, name);
}

inline void GiveFileRamp(Mode* mode, const QString& path, const GammaRamp& ramp)
{
    mode->profileName = path;
    mode->ramp = ramp;
    mode->hasFileRamp = true;
}

// The Mode's association becomes the profile file at path, with the
// calibration the program reads from it; false (and why, as a warning) when
// it reads none.
inline bool GiveProfileFile(Mode* mode, const QString& path)
{
    QFile file(path);
    GammaRamp ramp;
    QString reason;
    if (!file.open(QIODevice::ReadOnly) || ReadProfileRamp(file, ramp, reason) == RampSource::Refused) {
        qWarning() << "no calibration read from" << path << reason;
        return false;
    }
    GiveFileRamp(mode, path, ramp);
    return true;
}

// The ramp of a profile's vcgt, read by the program's own reader.
inline GammaRamp VcgtOf(const QString& path)
{
    QFile file(path);
    GammaRamp ramp;
    QString reason;
    if (!file.open(QIODevice::ReadOnly) || !ReadVcgt(file, ramp, reason))
        qWarning() << "no vcgt in" << path << reason;
    return ramp;
}

// Waits until the loop has completed n more polls than when called. Right
// after a start use StartLoopAndWait: the first poll may be over already.
inline bool WaitForPolls(std::uint64_t n, int timeoutMs = 10000)
{
    const std::uint64_t target = loopThread->PollCount() + n;
    QElapsedTimer timer;
    timer.start();
    while (loopThread->PollCount() < target) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(1);
    }
    return true;
}

// Starts the loop and waits until it has completed n polls of this run
// (counted from before the start, so a first poll that is over before the
// wait begins still counts).
inline bool StartLoopAndWait(std::uint64_t n = 1, int timeoutMs = 10000)
{
    const std::uint64_t before = CreateLoopThread()->PollCount();
    StartLoopThread();
    QElapsedTimer timer;
    timer.start();
    while (loopThread->PollCount() < before + n) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(1);
    }
    return true;
}

// What the status says of the one attached monitor as the loop keeps it,
// after passes a test ran itself with the thread stopped.
inline QString KeptState()
{
    loopOn = true;
    const KeptStatus status = CurrentKeptStatus();
    loopOn = false;
    return status.monitors.size() == 1 ? StateText(status, status.monitors[0]) : QStringLiteral("no monitor");
}

// The same for the monitor on the connector, among several.
inline QString KeptStateOf(const QString& connector)
{
    loopOn = true;
    const KeptStatus status = CurrentKeptStatus();
    loopOn = false;
    for (const MonitorStatus& monitor : status.monitors) {
        if (monitor.Connector() == connector)
            return StateText(status, monitor);
    }
    return QStringLiteral("not attached");
}

// Puts every piece of loop state back to the start of a run.
inline void ResetLoopState()
{
    StopLoopThread();
    loopOn = false;
    suppressChangeMessage = false;
    SetLoopIndicator(nullptr);
    ForgetPublishedProfiles();
    ForgetKeptStatus();
    ClearDisplays(liveDisplays);
    {
        std::lock_guard<std::mutex> lock(treeLock);
        associationTree.DeleteAllMonitors();
    }
    treeLoaded = false;
    ResetSettingsToDefaults();
    // The night light off, on the real clock, nobody kept out.
    ResetNightSettingsToDefaults();
    NightLight::Instance().SetClock({}, QTimeZone::systemTimeZone());
    NightLight::Instance().SetKeptOutFilePath(QString());
    NightLight::Instance().LoadKeptOut();
    NightLight::Instance().TakeSettings();
    NightLight::Instance().Update();
    // Tests poll as fast as their pollingPeriod says, 0 included; the
    // program's floor has a test of its own.
    pollingPeriodFloor = 0;
    BuildBuiltInCurves();
    CreateLoopThread();
}

} // namespace loopfixture
