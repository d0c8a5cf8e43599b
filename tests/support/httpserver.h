#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <utility>

// A small HTTP/1.1 server on 127.0.0.1 for tests of the update check. It
// answers every GET with the status and body set (Content-Length given,
// connection closed after the reply), or sends an endless body (plain or
// chunked), or a body that trickles a byte at a time, or holds the request
// unanswered until Release(), or sends header lines for ever, or a chunked
// reply whose first chunk-size line never ends (an extension without end);
// RedirectOnce() puts a redirect before that. Runs on the test's event loop.
class TestHttpServer : public QObject
{
public:
    enum Mode
    {
        Answer, // status and body, then close
        AnswerChunked, // the same in two chunks (one with an extension) and a trailer
        AnswerUnsized, // the same without a length: the close ends it
        Endless, // a 200 reply without a length whose body never ends
        EndlessChunked, // the same in chunked transfer encoding
        Trickle, // a 200 reply of unknown length, one byte every 100 ms
        Hold, // read the request, answer only on Release()
        EndlessHeaders, // a 200 status line, then header lines that never end
        EndlessChunkExtension, // chunked, the first chunk-size line never ends
    };

    TestHttpServer()
    {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection())
                Accept(socket);
        });
        server_.listen(QHostAddress::LocalHost);
    }

    QUrl Url(const QString& path = QStringLiteral("/U.txt"), const QString& host = QStringLiteral("127.0.0.1")) const
    {
        return QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(server_.serverPort()).arg(path));
    }

    void Set(int status, const QByteArray& body, Mode mode = Answer)
    {
        status_ = status;
        body_ = body;
        mode_ = mode;
    }

    // The next request gets a 302 to location; later ones the answer set.
    void RedirectOnce(const QByteArray& location) { redirectTo_ = location; }

    // Answers the held requests with the status and body now set.
    void Release()
    {
        for (const QPointer<QTcpSocket>& socket : std::as_const(held_))
            if (socket)
                Reply(socket);
        held_.clear();
    }

    int requests = 0;

private:
    void Accept(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            request_ += socket->readAll();
            if (!request_.contains("\r\n\r\n"))
                return;
            request_.clear();
            ++requests;
            if (!redirectTo_.isEmpty())
                SendRedirect(socket, std::exchange(redirectTo_, QByteArray()));
            else if (mode_ == Hold)
                held_.append(socket);
            else if (mode_ != Answer && mode_ != AnswerChunked && mode_ != AnswerUnsized)
                SendEndless(socket, mode_);
            else
                Reply(socket);
        });
    }

    void Reply(QTcpSocket* socket)
    {
        const QByteArray reason = status_ == 200 ? "OK" : status_ == 404 ? "Not Found" : "Status";
        QByteArray framing = "Content-Length: " + QByteArray::number(body_.size()) + "\r\n";
        QByteArray body = body_;
        if (mode_ == AnswerUnsized) {
            framing.clear();
        } else if (mode_ == AnswerChunked) {
            framing = "Transfer-Encoding: chunked\r\n";
            const QByteArray first = body_.left(1), rest = body_.mid(1);
            body = QByteArray::number(first.size(), 16) + ";note=\"first\"\r\n" + first + "\r\n"
                + QByteArray::number(rest.size(), 16) + "\r\n" + rest + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
        }
        socket->write("HTTP/1.1 " + QByteArray::number(status_) + " " + reason + "\r\nContent-Type: text/plain\r\n"
                      + framing + "Connection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    void SendRedirect(QTcpSocket* socket, const QByteArray& location)
    {
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + location
                      + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    }

    void SendEndless(QTcpSocket* socket, Mode mode)
    {
        if (mode == EndlessHeaders) {
            socket->write("HTTP/1.1 200 OK\r\n");
        } else {
            const bool chunked = mode == EndlessChunked || mode == EndlessChunkExtension;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                          + QByteArray(chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n"
                          + QByteArray(mode == EndlessChunkExtension ? "4;x=" : ""));
        }
        auto* timer = new QTimer(socket);
        // As fast as the client takes it: 64 KiB pieces, at most 1 MiB queued.
        static const QByteArray piece(65536, '1');
        static const QByteArray chunk = "10000\r\n" + piece + "\r\n";
        static const QByteArray headers = QByteArray("X-Filler: " + QByteArray(1000, 'a') + "\r\n").repeated(64);
        const QByteArray* more = mode == EndlessChunked ? &chunk : mode == EndlessHeaders ? &headers : &piece;
        connect(timer, &QTimer::timeout, socket, [socket, mode, more] {
            if (mode == Trickle) {
                socket->write("1");
                return;
            }
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 1024 * 1024) {
                if (socket->write(*more) <= 0)
                    break; // the client has gone
            }
        });
        timer->start(mode == Trickle ? 100 : 1);
    }

    QTcpServer server_;
    QByteArray request_;
    int status_ = 200;
    QByteArray body_;
    Mode mode_ = Answer;
    QList<QPointer<QTcpSocket>> held_;
    QByteArray redirectTo_;
};
