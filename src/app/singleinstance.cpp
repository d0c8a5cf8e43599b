#include "singleinstance.h"

#include "core/activitylog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QByteArray showRequest = "show";
const QByteArray statusRequest = "status";
const QByteArray nightLightRequest = "night-light ";

// The same user, or nobody: the folder is the user's own, but a socket is
// checked where it is answered.
bool PeerIsThisUser(int fd)
{
#ifdef Q_OS_LINUX
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::getuid();
#else
    (void)fd;
    return true;
#endif
}

// Whether a copy holds the lock of base: one that has its lock but not yet
// its socket is starting.
bool KeeperStarting(const QString& base)
{
    QLockFile lock(base + ".lock");
    qint64 pid = 0;
    QString host, application;
    if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Connects to the keeper's socket at base, trying again for up to three
// seconds while worthWaiting() holds (a keeper that has its lock may not
// have its socket yet).
bool ConnectToKeeper(QLocalSocket& socket, const QString& base, const std::function<bool()>& worthWaiting)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        socket.connectToServer(base);
        if (socket.waitForConnected(1000))
            return true;
        if (waited.elapsed() > 3000 || !worthWaiting())
            return false;
        QThread::msleep(100);
    }
}

// Why the runtime folder XDG_RUNTIME_DIR names was not taken.
QString RuntimeFolderFault(const QByteArray& named)
{
    const QString shown = QFile::decodeName(named);
    struct stat info
    {
    };
    if (::lstat(named.constData(), &info) != 0)
        return QStringLiteral("the runtime folder %1 (XDG_RUNTIME_DIR) cannot be used: %2")
            .arg(shown, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("the runtime folder %1 (XDG_RUNTIME_DIR) is a symbolic link").arg(shown);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("the runtime folder %1 (XDG_RUNTIME_DIR) is not a folder").arg(shown);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("the runtime folder %1 (XDG_RUNTIME_DIR) belongs to another user").arg(shown);
    return QStringLiteral("the runtime folder %1 (XDG_RUNTIME_DIR) cannot be made private to this user").arg(shown);
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
{ }

SingleInstance::~SingleInstance()
{
    if (listenFd_ >= 0) {
        ::unlink(socketPath_.constData());
        ::close(listenFd_);
    }
}

QByteArray SingleInstance::DisplayVariable()
{
    const QByteArray display = qgetenv("DISPLAY");
    return display.isEmpty() ? qgetenv("WAYLAND_DISPLAY") : display;
}

QString SingleInstance::InstanceName()
{
    QString display = QString::fromLocal8Bit(DisplayVariable());
    static const QRegularExpression screenNumber(QStringLiteral("(:\\d+)\\.\\d+$"));
    display.replace(screenNumber, QStringLiteral("\\1"));
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9.-]"));
    display.replace(unsafe, QStringLiteral("_"));
    return QStringLiteral("rampkeeper-") + (display.isEmpty() ? QStringLiteral("nodisplay") : display);
}

QString SingleInstance::BasePath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder.isEmpty() ? QString() : folder + "/" + InstanceName();
}

bool SingleInstance::Claim(bool askToShow)
{
    const QString base = BasePath();
    const QByteArray named = qgetenv("XDG_RUNTIME_DIR");
    const QString unnoticed = QStringLiteral("Another copy of Rampkeeper on this display may go unnoticed: %1.");
    const QString folder = QFileInfo(base).path();
    // Qt falls back on a folder of its own in /tmp when the named one is
    // unfit: copies started that way find each other there, but not one
    // started with a sound runtime folder.
    QString fault;
    if (named.isEmpty())
        fault = QStringLiteral("XDG_RUNTIME_DIR is not set");
    else if (base.isEmpty() || QDir::cleanPath(folder) != QDir::cleanPath(QFile::decodeName(named)))
        fault = RuntimeFolderFault(named);
    if (!fault.isEmpty() && !base.isEmpty())
        fault += QStringLiteral(", so %1 is used instead").arg(folder);
    if (!fault.isEmpty())
        AddProblem(unnoticed.arg(fault));
    if (base.isEmpty()) {
        SayProblem();
        return true;
    }
    lock_ = std::make_unique<QLockFile>(base + ".lock");
    lock_->setStaleLockTime(0); // only a dead owner makes the lock stale
    if (lock_->tryLock(0)) {
        if (!Listen(base)) {
            AddProblem(QStringLiteral("A later start of Rampkeeper on this display cannot bring this window forward: "
                                      "it cannot listen on %1 (%2).")
                           .arg(base, QString::fromLocal8Bit(std::strerror(errno))));
        }
        SayProblem();
        return true;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
        AddProblem(
            unnoticed.arg(QStringLiteral("%1.lock cannot be made (%2)")
                              .arg(base,
                                   lock_->error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                                                                                : QStringLiteral("an unknown error"))));
        SayProblem();
        return true;
    }

    if (!askToShow)
        return false;
    // The running copy may have its lock but not yet its socket.
    QLocalSocket socket;
    if (!ConnectToKeeper(socket, base, [] { return true; })) {
        std::fprintf(stderr, "Rampkeeper already runs on this display; it did not answer.\n");
        return false;
    }
    socket.write(showRequest + '\n');
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return false;
}

void SingleInstance::AddProblem(const QString& problem)
{
    problem_ += (problem_.isEmpty() ? QString() : QStringLiteral(" ")) + problem;
}

void SingleInstance::SayProblem() const
{
    // The log is not open yet: start-up writes it there later.
    if (!problem_.isEmpty())
        std::fprintf(stderr, "Rampkeeper: %s\n", qPrintable(problem_));
}

// A listener of our own rather than QLocalServer: that one closes itself for
// good, socket file and all, when accept() fails once (out of descriptors),
// and a later start could then never bring the window back.
bool SingleInstance::Listen(const QString& path)
{
    socketPath_ = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(socketPath_.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, socketPath_.constData(), static_cast<size_t>(socketPath_.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // A socket left by a copy that was killed would block the bind; we hold
    // the lock, so no copy listens there now.
    struct stat old
    {
    };
    if (::lstat(socketPath_.constData(), &old) == 0 && S_ISSOCK(old.st_mode))
        ::unlink(socketPath_.constData());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    // The runtime folder is the user's alone already; the peer is checked too.
    ::chmod(socketPath_.constData(), 0600);
    listenFd_ = fd;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SingleInstance::AcceptRequests);
    return true;
}

void SingleInstance::AcceptRequests()
{
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors (EMFILE, ENFILE) or memory: the client
            // waits in the queue until there are some again. Not asked again
            // at once, or the notifier would spin.
            const int error = errno;
            notifier_->setEnabled(false);
            QTimer::singleShot(acceptRetryMs, this, [this] {
                notifier_->setEnabled(true);
                AcceptRequests();
            });
            if (!toldAcceptFailure_) {
                toldAcceptFailure_ = true;
                LogEvent log;
                log.Timestamp() << "Another start of Rampkeeper must wait: its request cannot be taken ("
                                << std::strerror(error) << "). Tried again every second; said once.\n\n"
                                << Flush;
            }
            return;
        }
        if (!PeerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { ReadRequest(socket); });
        QTimer::singleShot(requestTimeoutMs, socket, [socket] { socket->abort(); });
        ReadRequest(socket); // it may all be there already
    }
}

void SingleInstance::ReadRequest(QLocalSocket* socket)
{
    if (!socket->canReadLine() && socket->bytesAvailable() < maxRequestSize)
        return;
    const QByteArray request = socket->readLine(maxRequestSize + 1);
    if (request == statusRequest + '\n' && statusAnswer_)
        socket->write(statusAnswer_()); // written out before the connection closes
    else if (request.startsWith(nightLightRequest) && request.endsWith('\n') && nightLight_)
        socket->write(nightLight_(request.mid(nightLightRequest.size()).chopped(1)) ? "ok\n" : "bad\n");
    socket->disconnectFromServer();
    if (request == showRequest + '\n')
        emit ShowRequested();
}

SingleInstance::Answer SingleInstance::Ask(const QByteArray& request, QByteArray* answer)
{
    answer->clear();
    const QString base = BasePath();
    if (base.isEmpty())
        return Answer::NoKeeper;
    QLocalSocket socket;
    if (!ConnectToKeeper(socket, base, [&base] { return KeeperStarting(base); }))
        return Answer::NoKeeper;
    socket.write(request + '\n');
    socket.waitForBytesWritten(1000);
    // Whatever listens there is read with bounds: a socket that sends
    // without end gets neither the memory nor the time.
    socket.setReadBufferSize(64 * 1024);
    QElapsedTimer reading;
    reading.start();
    for (;;) {
        answer->append(socket.read(maxAnswerSize + 1 - answer->size()));
        if (answer->size() > maxAnswerSize) {
            answer->clear();
            return Answer::TooLong;
        }
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
        if (reading.elapsed() >= requestTimeoutMs) {
            answer->clear();
            return Answer::Unfinished;
        }
        socket.waitForReadyRead(static_cast<int>(requestTimeoutMs - reading.elapsed()));
    }
    return answer->isEmpty() ? Answer::Silent : Answer::Answered;
}
