#pragma once

// A compositor of the tests' own (wlcompositor/, kwincompositor/) started
// and steered from a test: its socket lives in a temporary XDG_RUNTIME_DIR,
// which this process uses from then on too, and its state folder holds the
// events it recorded, the files it keeps and the FIFO that takes commands
// (standin.h). Stopped (SIGTERM) when destroyed.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

class CompositorProcess
{
public:
    // Starts program with its socket's name, the state folder and arguments,
    // and waits until it says "ready".
    CompositorProcess(const QString& program, const QStringList& arguments);
    virtual ~CompositorProcess();
    CompositorProcess(const CompositorProcess&) = delete;
    CompositorProcess& operator=(const CompositorProcess&) = delete;

    // Empty when it runs; otherwise why not (the test fails with it).
    QString Problem() const { return problem_; }
    std::string Socket() const { return socket_; }

    // Sends one command line and waits until the compositor has carried it
    // out and told its clients.
    bool Command(const QByteArray& line);
    // The event lines so far that start with prefix, "ok" lines left out.
    QList<QByteArray> Events(const QByteArray& prefix = QByteArray()) const;
    // Objects all clients hold in the compositor; -1 when it does not answer.
    long Resources();
    // Stops the compositor (SIGSTOP) or lets it go on: stopped, it accepts
    // connections into the socket's queue and answers nothing, as a hung
    // compositor does.
    void Freeze(bool frozen);
    // Ends it the way a session ends (SIGTERM) and waits; true when it ended
    // by itself within a few seconds.
    bool Stop();

protected:
    // A file of the compositor's state folder, whole; empty when missing.
    QByteArray StateFile(const QString& name) const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    std::string socket_;
    QString problem_;
    unsigned commands_ = 0;
};
