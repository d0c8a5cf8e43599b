#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

// A small HTTP/1.1 server on 127.0.0.1 for tests of the update check. It
// answers every GET with the status and body set (Content-Length given,
// connection closed after the reply), or sends an endless body, or holds
// the request unanswered until Release(). Runs on the test's event loop.
class TestHttpServer : public QObject
{
public:
    enum Mode
    {
        Answer, // status and body, then close
        Endless, // a 200 reply without a length whose body never ends
        Hold, // read the request, answer only on Release()
    };

    TestHttpServer()
    {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection())
                Accept(socket);
        });
        server_.listen(QHostAddress::LocalHost);
    }

    QUrl Url(const QString& path = QStringLiteral("/U.txt")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
    }

    void Set(int status, const QByteArray& body, Mode mode = Answer)
    {
        status_ = status;
        body_ = body;
        mode_ = mode;
    }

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
            if (mode_ == Hold)
                held_.append(socket);
            else if (mode_ == Endless)
                SendEndless(socket);
            else
                Reply(socket);
        });
    }

    void Reply(QTcpSocket* socket)
    {
        const QByteArray reason = status_ == 200 ? "OK" : status_ == 404 ? "Not Found" : "Status";
        socket->write("HTTP/1.1 " + QByteArray::number(status_) + " " + reason
                      + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body_.size())
                      + "\r\nConnection: close\r\n\r\n" + body_);
        socket->disconnectFromHost();
    }

    void SendEndless(QTcpSocket* socket)
    {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
        auto* timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket] {
            if (socket->bytesToWrite() < 65536)
                socket->write(QByteArray(4096, '1'));
        });
        timer->start(1);
    }

    QTcpServer server_;
    QByteArray request_;
    int status_ = 200;
    QByteArray body_;
    Mode mode_ = Answer;
    QList<QPointer<QTcpSocket>> held_;
};
