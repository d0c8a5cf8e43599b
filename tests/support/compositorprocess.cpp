/*
 * Runs a test compositor as a child process and steers it through a private temporary folder. The
 * constructor starts it with a unique socket name and that folder, then waits for a "ready" line
 * on its output. Commands go in through the folder's control FIFO and are confirmed by numbered
 * "ok" lines in its events file, which Events and Resources read back.
 */
#include "compositorprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

// Shared by every CompositorProcess in this process, so two compositors of one test never get the
// same socket name.
std::atomic<int> compositorCount { 0 };

} // namespace

CompositorProcess::CompositorProcess(const QString& program, const QStringList& arguments)
{
    const QString name = QFileInfo(program).fileName();
    if (!dir_.isValid()) {
        problem_ = QStringLiteral("no temporary folder");
        return;
    }
    // The socket lives in XDG_RUNTIME_DIR, which root's test runs often lack.
    qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    // The pid keeps parallel test processes apart and the counter keeps compositors of one process
    // apart: pid 4242 gives "rk-test-4242-1", then "rk-test-4242-2".
    socket_ = "rk-test-" + std::to_string(getpid()) + "-" + std::to_string(++compositorCount);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, QStringList { QString::fromStdString(socket_), dir_.path() } + arguments);
    if (!process_.waitForStarted(5000)) {
        problem_ = "cannot start " + program + ": " + process_.errorString();
        return;
    }
    QElapsedTimer timer;
    timer.start();
    // Waits at most five seconds, in 100 ms slices, for one whole line, and gives up early once
    // the process has exited; any first line other than "ready" is a failure.
    while (!process_.canReadLine() && process_.state() == QProcess::Running && timer.elapsed() < 5000)
        process_.waitForReadyRead(100);
    if (process_.readLine().trimmed() != "ready")
        problem_ = name + " did not come up (libwayland-server missing?)";
}

CompositorProcess::~CompositorProcess()
{
    Stop();
}

bool CompositorProcess::Stop()
{
    if (process_.state() == QProcess::NotRunning)
        return true;
    // SIGCONT first: a frozen compositor would not act on the SIGTERM and the wait would run into
    // kill().
    Freeze(false); // a stopped process ends only once it runs again
    process_.terminate();
    if (process_.waitForFinished(5000))
        return true;
    process_.kill();
    process_.waitForFinished(5000);
    return false;
}

bool CompositorProcess::Command(const QByteArray& line)
{
    // Opening the FIFO for writing waits for its reader: none once the
    // compositor has died.
    if (process_.state() != QProcess::Running)
        return false;
    QFile control(dir_.filePath(QStringLiteral("control")));
    if (!control.open(QIODevice::WriteOnly) || control.write(line + '\n') != line.size() + 1)
        return false;
    control.close();
    // Counted only after a complete write, so the awaited "ok N" matches the number of commands
    // the compositor actually received.
    const QByteArray ok = "ok " + QByteArray::number(++commands_);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        // The events file is reread whole on each pass; comparing whole lines keeps "ok 1" from
        // matching "ok 12".
        if (StateFile(QStringLiteral("events")).split('\n').contains(ok))
            return true;
        QThread::msleep(2);
    }
    return false;
}

QList<QByteArray> CompositorProcess::Events(const QByteArray& prefix) const
{
    QList<QByteArray> lines;
    for (const QByteArray& line : StateFile(QStringLiteral("events")).split('\n')) {
        if (!line.isEmpty() && !line.startsWith("ok ") && line.startsWith(prefix))
            lines << line;
    }
    return lines;
}

long CompositorProcess::Resources()
{
    if (!Command("resources"))
        return -1;
    const QList<QByteArray> lines = Events("resources ");
    // mid(10) drops the ten characters of "resources "; the newest such line is taken.
    return lines.isEmpty() ? -1 : lines.last().mid(10).toLong();
}

void CompositorProcess::Freeze(bool frozen)
{
    if (process_.state() == QProcess::Running)
        kill(static_cast<pid_t>(process_.processId()), frozen ? SIGSTOP : SIGCONT);
}

QByteArray CompositorProcess::StateFile(const QString& name) const
{
    QFile file(dir_.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
