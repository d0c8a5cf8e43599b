#pragma once

// The stand-in for KWin's output management (kwincompositor.c), started and
// steered from a test.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

// Starts the stand-in with the options given ("--devices", "registry" …; see
// kwincompositor.c) and no outputs, on a socket of its own in a temporary
// XDG_RUNTIME_DIR that this process uses from then on too. Stops it
// (SIGTERM) when destroyed.
class KWinCompositor
{
public:
    explicit KWinCompositor(const QStringList& options = {});
    ~KWinCompositor();
    KWinCompositor(const KWinCompositor&) = delete;
    KWinCompositor& operator=(const KWinCompositor&) = delete;

    // Empty when it runs; otherwise why not (the test fails with it).
    QString Problem() const { return problem_; }
    std::string Socket() const { return socket_; }

    // Sends one command line (add, remove, mode, enable, foreign, fail,
    // resources) and waits until the stand-in has carried it out and told
    // its clients.
    bool Command(const QByteArray& line);
    // The event lines so far, "ok" lines left out.
    QList<QByteArray> Events() const;
    // The event lines that start with prefix.
    QList<QByteArray> Events(const QByteArray& prefix) const;
    // The output's colour profile now: its path and, after a blank, its
    // source ("/tmp/x.icc 1", " 0" for none and sRGB).
    QByteArray Profile(const QByteArray& output) const;
    // Objects all clients hold in the stand-in; -1 when it does not answer.
    long Resources();

private:
    QTemporaryDir dir_;
    QProcess process_;
    std::string socket_;
    QString problem_;
    unsigned commands_ = 0;
};
