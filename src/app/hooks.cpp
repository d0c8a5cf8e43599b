#include "hooks.h"

#include "core/activitylog.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>

#include <unistd.h>

HookRunner::HookRunner(QString folder, QObject* parent)
    : QObject(parent)
    , folder_(std::move(folder))
{ }

HookRunner::~HookRunner()
{
    for (Hook& hook : hooks_) {
        if (hook.process)
            KillGroup(hook.process);
    }
}

QString HookRunner::DefaultFolder()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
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
            if (!toldNotExecutable_.contains(path)) {
                toldNotExecutable_.insert(path);
                LogEvent log;
                log.Timestamp() << "Hook " << path << " is not executable: not run.\n\n" << Flush;
            }
            continue;
        }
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
    hook.process = new QProcess(this);
    hook.process->setProcessChannelMode(QProcess::MergedChannels);
    hook.process->setStandardInputFile(QProcess::nullDevice());
    hook.process->setWorkingDirectory(folder_);
    // A group of its own, so that the time limit ends what the hook started too.
    hook.process->setChildProcessModifier([] { ::setpgid(0, 0); });
    hook.timer = new QTimer(hook.process);
    hook.timer->setSingleShot(true);
    connect(hook.timer, &QTimer::timeout, this, [this, path] {
        Hook& h = hooks_[path];
        h.timedOut = true;
        KillGroup(h.process);
    });
    connect(hook.process, &QProcess::readyReadStandardOutput, this, [this, path] { ReadOutput(hooks_[path]); });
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
    hook.process->start(path, arguments);
}

void HookRunner::ReadOutput(Hook& hook)
{
    if (!hook.process)
        return;
    const QByteArray data = hook.process->readAllStandardOutput();
    const qsizetype room = outputLimit - hook.output.size();
    hook.output += data.left(room);
    if (data.size() > room && !hook.cutOff) {
        // Closed, not drained: a hook that writes without end gets EPIPE
        // instead of costing this process its time and memory.
        hook.cutOff = true;
        hook.process->closeReadChannel(QProcess::StandardOutput);
    }
}

void HookRunner::Finished(const QString& path, const QString& outcome)
{
    Hook& hook = hooks_[path];
    if (!hook.process)
        return;
    ReadOutput(hook);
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
    if (pid > 0)
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    process->kill();
}
