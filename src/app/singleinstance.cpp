#include "singleinstance.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

const QByteArray showRequest = "show\n";

// The same user, or nobody: the folder is the user's own, but a socket is
// checked where it is answered.
bool PeerIsThisUser([[maybe_unused]] QLocalSocket* socket)
{
#ifdef Q_OS_LINUX
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::getuid();
#else
    return true;
#endif
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
{ }

SingleInstance::~SingleInstance() = default;

QString SingleInstance::InstanceName()
{
    QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty())
        display = qEnvironmentVariable("WAYLAND_DISPLAY");
    static const QRegularExpression screenNumber(QStringLiteral("(:\\d+)\\.\\d+$"));
    display.replace(screenNumber, QStringLiteral("\\1"));
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9.-]"));
    display.replace(unsafe, QStringLiteral("_"));
    return QStringLiteral("rampkeeper-") + (display.isEmpty() ? QStringLiteral("nodisplay") : display);
}

bool SingleInstance::Claim()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        std::fprintf(stderr, "Rampkeeper: no runtime folder; another copy on this display is not noticed.\n");
        return true;
    }
    const QString base = folder + "/" + InstanceName();
    lock_ = std::make_unique<QLockFile>(base + ".lock");
    lock_->setStaleLockTime(0); // only a dead owner makes the lock stale
    if (lock_->tryLock(0)) {
        // A socket left by a copy that was killed would block the listen.
        QLocalServer::removeServer(base);
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server_->listen(base))
            std::fprintf(stderr, "Rampkeeper: cannot listen on %s: %s\n", qPrintable(base),
                         qPrintable(server_->errorString()));
        connect(server_, &QLocalServer::newConnection, this, &SingleInstance::AcceptRequests);
        return true;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
        std::fprintf(stderr, "Rampkeeper: cannot use %s.lock; another copy on this display is not noticed.\n",
                     qPrintable(base));
        return true;
    }

    // The running copy may have its lock but not yet its socket.
    QLocalSocket socket;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        socket.connectToServer(base);
        if (socket.waitForConnected(1000))
            break;
        if (waited.elapsed() > 3000) {
            std::fprintf(stderr, "Rampkeeper already runs on this display; it did not answer.\n");
            return false;
        }
        QThread::msleep(100);
    }
    socket.write(showRequest);
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return false;
}

void SingleInstance::AcceptRequests()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsThisUser(socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { ReadRequest(socket); });
        ReadRequest(socket); // it may all be there already
    }
}

void SingleInstance::ReadRequest(QLocalSocket* socket)
{
    if (socket->bytesAvailable() < showRequest.size())
        return;
    const bool show = socket->read(showRequest.size()) == showRequest;
    socket->disconnectFromServer();
    if (show)
        emit ShowRequested();
}
