#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalSocket;
class QLockFile;
class QSocketNotifier;

// One keeper per user and display: two copies would fight over every ramp.
// The first start takes a lock file and listens on a local socket in the
// user's runtime folder (XDG_RUNTIME_DIR, private to the user), both named
// from the display; a later start finds the lock held, asks the running copy
// through the socket to show its window, and ends.
//
// The socket's protocol: a client connects and writes one request, a line of
// ASCII ending in "\n".
// - "show" asks the keeper to show its window (a later start of the program).
// - "status" asks what is kept on each attached monitor (rampkeeper
//   --status): the keeper answers with the status as a JSON array (UTF-8,
//   ending in a line end; see KeptStatusJson) and shows nothing.
// - "night-light ARG" (ARG: on, off or kelvin) changes the keeper's night
//   light (rampkeeper --night-light): the keeper answers "ok\n" once it took
//   it, "bad\n" for an ARG it refuses.
// The keeper closes the connection once it has read a request and written
// its answer. A request it does not know is dropped the same way, unanswered
// (as copies from before "status" drop that one). A client of another user is
// cut off at once, and one that has sent no whole request within 5 seconds
// too.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the keeper of its display (or cannot
    // arrange it: Problem() says why); false when another copy runs and has
    // been asked to show its window (with askToShow; a refused command line
    // raises nothing).
    bool Claim(bool askToShow = true);

    // Why another copy on this display may go unnoticed, or this one not be
    // reached by a later start (for the log and the window; also said on
    // stderr); empty when the claim holds. The runtime folder named by
    // XDG_RUNTIME_DIR must be the user's own: Qt then uses one in /tmp,
    // where a copy started with a sound one does not look.
    QString Problem() const { return problem_; }

    // What a client's request came to.
    enum class Answer
    {
        NoKeeper, // no copy runs on this display (or no runtime folder to find one in)
        Silent, // one runs but closed the connection without an answer
        Unfinished, // its answer did not end within requestTimeoutMs
        TooLong, // its answer went past maxAnswerSize
        Answered,
    };
    // Sends request (without its line end) to the keeper of this display and
    // reads its answer, for up to requestTimeoutMs and maxAnswerSize bytes.
    // Takes no lock: asking never makes this process a keeper.
    static Answer Ask(const QByteArray& request, QByteArray* answer);

    // What the keeper answers a "status" request with. Unset: it is dropped.
    void SetStatusAnswer(std::function<QByteArray()> answer) { statusAnswer_ = std::move(answer); }
    // What the keeper does with a "night-light" request's argument; true
    // when it took it. Unset: the request is dropped.
    void SetNightLightHandler(std::function<bool(const QByteArray&)> handler) { nightLight_ = std::move(handler); }

    // The session's display as named: $DISPLAY, or $WAYLAND_DISPLAY; empty
    // where neither is set.
    static QByteArray DisplayVariable();

    // "rampkeeper-" and the display (DisplayVariable()) with
    // anything but letters, digits, "." and "-" made "_" and the screen
    // number dropped (":0.0" and ":0" are one X server).
    static QString InstanceName();

    // The longest a request line may be, its line end included.
    static constexpr int maxRequestSize = 64;
    // How long a client may take to send its request, and the keeper to
    // answer one.
    static constexpr int requestTimeoutMs = 5000;
    // The most an answer may be: a status is a few hundred bytes a monitor.
    static constexpr qint64 maxAnswerSize = 1024 * 1024;
    // How soon accepting is tried again after it failed (out of file
    // descriptors): the waiting client is served then.
    static constexpr int acceptRetryMs = 1000;

signals:
    // Another start of the program on this display asked for the window.
    void ShowRequested();

private:
    // The runtime folder's path for this display's lock and socket (without
    // ".lock"); empty when there is no runtime folder.
    static QString BasePath();
    bool Listen(const QString& path);
    void AddProblem(const QString& problem);
    void SayProblem() const;
    void AcceptRequests();
    void ReadRequest(QLocalSocket* socket);

    std::unique_ptr<QLockFile> lock_;
    int listenFd_ = -1;
    QByteArray socketPath_;
    QSocketNotifier* notifier_ = nullptr;
    bool toldAcceptFailure_ = false;
    QString problem_;
    std::function<QByteArray()> statusAnswer_;
    std::function<bool(const QByteArray&)> nightLight_;
};
