#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QProcess;
class QSocketNotifier;
class QTimer;

// Scripts that follow the keeper without D-Bus: every executable file in the
// hooks folder is run, directly (no shell), with an event word and its
// arguments (KeeperEvents). A hook runs once at a time: events that come
// while it runs wait, up to queueLimit of them (later ones are dropped, and
// the log says so). A run that takes longer than timeLimitMs is killed with
// the processes it started; its output (stdout and stderr, one pipe) goes to
// the log up to outputLimit bytes, after which the pipe is closed, so that
// a hook that writes on gets EPIPE (as in `hook | head`). GUI thread.
class HookRunner : public QObject
{
    Q_OBJECT
public:
    explicit HookRunner(QString folder, QObject* parent = nullptr);
    ~HookRunner() override;

    // $XDG_CONFIG_HOME/rampkeeper/hooks (~/.config/rampkeeper/hooks).
    static QString DefaultFolder();

    // Runs every hook with these arguments. The folder is read afresh each
    // time: a hook added or removed counts from the next event on.
    void Event(const QStringList& arguments);

    static constexpr int timeLimitMs = 10000;
    static constexpr int outputLimit = 4096;
    static constexpr int queueLimit = 8;

private:
    struct Hook
    {
        QProcess* process = nullptr; // the run under way, if any
        QTimer* timer = nullptr;
        int outputFd = -1; // the pipe's reading end, -1 once closed
        QSocketNotifier* outputNotifier = nullptr;
        QStringList arguments;
        QByteArray output;
        bool cutOff = false; // more than outputLimit was written
        bool timedOut = false;
        QList<QStringList> waiting;
    };

    void Run(const QString& path, Hook& hook, const QStringList& arguments);
    void ReadOutput(Hook& hook);
    static void CloseOutput(Hook& hook);
    void Finished(const QString& path, const QString& outcome);
    static void KillGroup(QProcess* process);

    QString folder_;
    QHash<QString, Hook> hooks_;
    QSet<QString> toldNotExecutable_;
};
