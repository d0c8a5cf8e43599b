/*
 * Runs each executable file in a hooks folder as a child process for every keeper event, one run
 * per file at a time, and logs how each run ended together with its captured output. Event lists
 * the folder and either starts a run, queues the arguments, or drops them; Run sets up the
 * process, its output pipe, a time-limit timer and the signal connections; ReadOutput and
 * CloseOutput collect the output; Finished logs the outcome and starts the next queued event. All
 * per-file state lives in hooks_, keyed by the file's absolute path.
 */
#include "hooks.h"

#include "core/activitylog.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

HookRunner::HookRunner(QString folder, QObject* parent)
    : QObject(parent)
    , folder_(std::move(folder))
{ }

HookRunner::~HookRunner()
{
    // Each run still under way is killed with its process group and waited on for up to a second.
    for (Hook& hook : hooks_) {
        CloseOutput(hook);
        if (hook.process) {
            hook.process->disconnect(this); // nothing more is logged once the program ends
            KillGroup(hook.process);
            hook.process->waitForFinished(1000);
        }
    }
}

QString HookRunner::DefaultFolder()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the base directory rules require.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/rampkeeper/hooks");
}

void HookRunner::Event(const QStringList& arguments)
{
    const QFileInfoList entries = QDir(folder_).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (!entry.isExecutable()) {
            // toldNotExecutable_ keeps this message to once per path for the life of the runner.
            if (!toldNotExecutable_.contains(path)) {
                toldNotExecutable_.insert(path);
                LogEvent log;
                log.Timestamp() << "Hook " << path << " is not executable: not run.\n\n" << Flush;
            }
            continue;
        }
        // Creates the entry on first sight of a file; entries are never removed, so a hook that is
        // deleted and added again keeps its queue.
        Hook& hook = hooks_[path];
        if (!hook.process) {
            Run(path, hook, arguments);
            continue;
        }
        if (hook.waiting.size() < queueLimit) {
            hook.waiting.append(arguments);
            continue;
        }
        LogEvent log;
        log.Timestamp() << "Hook " << path << " is still running with " << queueLimit
                        << " events waiting: not run for \"" << arguments.join(QLatin1Char(' ')) << "\".\n\n"
                        << Flush;
    }
}

void HookRunner::Run(const QString& path, Hook& hook, const QStringList& arguments)
{
    hook.arguments = arguments;
    hook.output.clear();
    hook.cutOff = false;
    hook.timedOut = false;
    // A pipe of its own rather than QProcess's channels: QProcess reads a
    // closed channel on to its end, which for a hook that never stops
    // writing would cost this thread all its time.
    int pipe[2];
    // On failure no process is started, so this hook runs again on the next event.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        LogEvent log;
        log.Timestamp() << "Hook " << path << " not run: no pipe for its output.\n\n" << Flush;
        return;
    }
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
    hook.outputFd = pipe[0];
    hook.process = new QProcess(this);
    hook.process->setStandardInputFile(QProcess::nullDevice());
    hook.process->setStandardOutputFile(QProcess::nullDevice());
    hook.process->setStandardErrorFile(QProcess::nullDevice());
    hook.process->setWorkingDirectory(folder_);
    // A group of its own, so that the time limit ends what the hook started too.
    const int writeEnd = pipe[1];
    // dup2 leaves the copies on stdout and stderr without O_CLOEXEC, so they survive exec while
    // both original pipe ends close.
    hook.process->setChildProcessModifier([writeEnd] {
        ::setpgid(0, 0);
        ::dup2(writeEnd, STDOUT_FILENO);
        ::dup2(writeEnd, STDERR_FILENO);
    });
    // Parented to the process, so the notifier and the timer are deleted along with it in
    // Finished.
    hook.outputNotifier = new QSocketNotifier(hook.outputFd, QSocketNotifier::Read, hook.process);
    // The lambdas look the hook up by path instead of keeping a reference, as a reference into a
    // QHash can move when the hash grows.
    connect(hook.outputNotifier, &QSocketNotifier::activated, this, [this, path] { ReadOutput(hooks_[path]); });
    hook.timer = new QTimer(hook.process);
    hook.timer->setSingleShot(true);
    connect(hook.timer, &QTimer::timeout, this, [this, path] {
        Hook& h = hooks_[path];
        h.timedOut = true;
        KillGroup(h.process);
    });
    connect(hook.process, &QProcess::finished, this, [this, path](int code, QProcess::ExitStatus status) {
        const Hook& h = hooks_[path];
        if (h.timedOut)
            Finished(path, QStringLiteral("was ended after %1 seconds").arg(timeLimitMs / 1000));
        else if (status == QProcess::CrashExit)
            Finished(path, QStringLiteral("ended by a signal"));
        else
            Finished(path, QStringLiteral("ended with exit status %1").arg(code));
    });
    connect(hook.process, &QProcess::errorOccurred, this, [this, path](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            Finished(path, QStringLiteral("could not be run: ") + hooks_[path].process->errorString());
    });
    hook.timer->start(timeLimitMs);
    // The write end is closed in this process after start, so that the read end reaches
    // end-of-file once the hook and every child it started have closed their copies.
    hook.process->start(path, arguments);
    ::close(writeEnd);
}

void HookRunner::ReadOutput(Hook& hook)
{
    char buffer[4096];
    while (hook.outputFd >= 0) {
        const ssize_t n = ::read(hook.outputFd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                CloseOutput(hook); // the end, or a fault
            return;
        }
        // For example, with 4000 bytes already kept and 200 read, room is 96: 96 are kept, cutOff
        // is set, and the pipe is closed.
        const qsizetype room = outputLimit - hook.output.size();
        hook.output.append(buffer, std::min<qsizetype>(n, room));
        if (n > room) {
            hook.cutOff = true;
            CloseOutput(hook);
        }
    }
}

void HookRunner::CloseOutput(Hook& hook)
{
    delete hook.outputNotifier;
    hook.outputNotifier = nullptr;
    if (hook.outputFd >= 0)
        ::close(hook.outputFd);
    hook.outputFd = -1;
}

void HookRunner::Finished(const QString& path, const QString& outcome)
{
    Hook& hook = hooks_[path];
    // A second call for the same run, once process is null, does nothing.
    if (!hook.process)
        return;
    // Whatever is still in the pipe is read before logging, since finished can arrive before the
    // notifier fires.
    ReadOutput(hook);
    CloseOutput(hook);
    {
        LogEvent log;
        log.Timestamp() << "Hook " << path << " \"" << hook.arguments.join(QLatin1Char(' ')) << "\" " << outcome
                        << ".\n";
        if (!hook.output.isEmpty()) {
            log << hook.output;
            if (!hook.output.endsWith('\n'))
                log << "\n";
        }
        if (hook.cutOff)
            log << "(output after " << outputLimit << " bytes not logged)\n";
        log << "\n" << Flush;
    }
    // Disconnected first so that no late signal from the old process reaches a handler that would
    // now find the next run under the same path.
    hook.process->disconnect(this);
    hook.process->deleteLater();
    hook.process = nullptr;
    hook.timer = nullptr;
    if (!hook.waiting.isEmpty())
        Run(path, hook, hook.waiting.takeFirst());
}

void HookRunner::KillGroup(QProcess* process)
{
    const qint64 pid = process->processId();
    // A negative pid signals the whole group the child made with setpgid; processId is 0 once the
    // process is not running.
    if (pid > 0)
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    process->kill();
}
