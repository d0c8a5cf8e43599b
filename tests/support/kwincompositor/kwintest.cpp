#include "kwintest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> compositorCount { 0 };

} // namespace

KWinCompositor::KWinCompositor(const QStringList& options)
{
    if (!dir_.isValid()) {
        problem_ = QStringLiteral("no temporary folder");
        return;
    }
    // The socket lives in XDG_RUNTIME_DIR, which root's test runs often lack.
    qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    socket_ = "rk-kwin-" + std::to_string(getpid()) + "-" + std::to_string(++compositorCount);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(RK_KWINCOMPOSITOR),
                   QStringList { QString::fromStdString(socket_), dir_.path() } + options);
    if (!process_.waitForStarted(5000)) {
        problem_ = QStringLiteral("cannot start the stand-in " RK_KWINCOMPOSITOR ": ") + process_.errorString();
        return;
    }
    QElapsedTimer timer;
    timer.start();
    while (!process_.canReadLine() && process_.state() == QProcess::Running && timer.elapsed() < 5000)
        process_.waitForReadyRead(100);
    if (process_.readLine().trimmed() != "ready")
        problem_ = QStringLiteral("the KWin stand-in did not come up (libwayland-server missing?)");
}

KWinCompositor::~KWinCompositor()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool KWinCompositor::Command(const QByteArray& line)
{
    QFile control(dir_.filePath(QStringLiteral("control")));
    if (!control.open(QIODevice::WriteOnly) || control.write(line + '\n') != line.size() + 1)
        return false;
    control.close();
    const QByteArray ok = "ok " + QByteArray::number(++commands_);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        QFile events(dir_.filePath(QStringLiteral("events")));
        if (events.open(QIODevice::ReadOnly) && events.readAll().split('\n').contains(ok))
            return true;
        QThread::msleep(2);
    }
    return false;
}

QList<QByteArray> KWinCompositor::Events() const
{
    return Events(QByteArray());
}

QList<QByteArray> KWinCompositor::Events(const QByteArray& prefix) const
{
    QFile file(dir_.filePath(QStringLiteral("events")));
    QList<QByteArray> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty() && !line.startsWith("ok ") && line.startsWith(prefix))
            lines << line;
    }
    return lines;
}

QByteArray KWinCompositor::Profile(const QByteArray& output) const
{
    QFile file(dir_.filePath(QString::fromLatin1(output) + QStringLiteral(".state")));
    if (!file.open(QIODevice::ReadOnly))
        return "(no such output)";
    const QList<QByteArray> lines = file.readAll().split('\n');
    return lines.value(0) + ' ' + lines.value(1);
}

long KWinCompositor::Resources()
{
    if (!Command("resources"))
        return -1;
    const QList<QByteArray> lines = Events("resources ");
    return lines.isEmpty() ? -1 : lines.last().mid(10).toLong();
}
