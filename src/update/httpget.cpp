/*
 * Fetches one URL with a single GET over a socket it drives itself, and parses the reply piece by
 * piece as bytes arrive. The constructor opens the connection, and SendRequest writes the request
 * once the connection or TLS handshake is up. Each readyRead appends to buffer_, and Parse moves
 * stage_ through the headers, then a plain or chunked body, as far as the buffered bytes allow.
 * Each answer goes out through Finish, which aborts the socket and sets stage_ to Done before
 * emitting, so later socket events, timer expiries and Fail calls find Done and do nothing.
 */
#include "httpget.h"

#include "core/version.h"

#include <QDebug>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>

namespace {

// The end of the line that starts at from ("\r\n" or a bare "\n"): its
// position, -1 while it has not come.
qsizetype LineEnd(const QByteArray& bytes, qsizetype from, qsizetype& length)
{
    const qsizetype at = bytes.indexOf('\n', from);
    // For "ab\r\ncd" from 0, the '\n' is at 3 and the byte before it is '\r', so length becomes 2
    // and 2 is returned. With no '\n', at is -1, length stays 1 and -1 is returned.
    length = at > from && bytes[at - 1] == '\r' ? 2 : 1;
    return at < 0 ? -1 : at - (length - 1);
}

} // namespace

HttpGet::HttpGet(const QUrl& url, qsizetype maxBody, int silenceMs, QObject* parent)
    : QObject(parent)
    , url_(url)
    , maxBody_(maxBody)
    , socket_(new QSslSocket(this))
    , silence_(new QTimer(this))
{
    // While the event loop is held up, the kernel keeps the rest.
    socket_->setReadBufferSize(maxHeaderSize);
    silence_->setSingleShot(true);
    silence_->setInterval(silenceMs);
    // Silence ends as a Fail, so the answer has status 0.
    connect(silence_, &QTimer::timeout, this, [this] { Fail("no data for too long"); });
    connect(socket_, &QSslSocket::readyRead, this, &HttpGet::Read);
    connect(socket_, &QAbstractSocket::disconnected, this, &HttpGet::Closed);
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A remote close is how a Connection: close reply ends, so it goes to Closed rather than
        // being an error. Closed leaves stage_ Done, so a second close report does nothing.
        if (error == QAbstractSocket::RemoteHostClosedError)
            Closed();
        else
            Fail(socket_->errorString().toUtf8().constData());
    });
    const bool https = url.scheme() == QLatin1String("https");
    if (!https && url.scheme() != QLatin1String("http")) {
        // Deferred to the event loop, because Finished emitted inside the constructor would reach
        // no receiver.
        QTimer::singleShot(0, this, [this] { Fail("not an http or https address"); });
        return;
    }
    // The URL's own port, or 443/80 when it names none.
    const quint16 port = static_cast<quint16>(url.port(https ? 443 : 80));
    if (https) {
        connect(socket_, &QSslSocket::encrypted, this, &HttpGet::SendRequest);
        socket_->connectToHostEncrypted(url.host(), port);
    } else {
        connect(socket_, &QAbstractSocket::connected, this, &HttpGet::SendRequest);
        socket_->connectToHost(url.host(), port);
    }
    // The silence timer also covers the connect and the handshake.
    silence_->start();
}

HttpGet::~HttpGet()
{
    Abort();
}

void HttpGet::Abort()
{
    stage_ = Stage::Done;
    silence_->stop();
    // Disconnecting first keeps the disconnected or error signals that abort may raise from
    // reaching Closed or Fail.
    socket_->disconnect(this);
    socket_->abort();
}

void HttpGet::SendRequest()
{
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    // An empty path becomes "/", because the request target may not be empty.
    if (target.isEmpty())
        target = "/";
    if (url_.hasQuery())
        target += "?" + url_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = "[" + host + "]"; // IPv6
    // The Host header carries a port only when the URL names one explicitly.
    if (url_.port() >= 0)
        host += ":" + QByteArray::number(url_.port());
    // Identity encoding and Connection: close keep the body unencoded and let the server's close
    // mark the end of a body that has no length.
    socket_->write("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Rampkeeper/"
                   + QByteArray(programVersionText) + "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
    silence_->start();
}

void HttpGet::Read()
{
    if (stage_ == Stage::Done)
        return;
    silence_->start();
    buffer_ += socket_->readAll();
    Parse();
}

bool HttpGet::Parse()
{
    for (;;) {
        switch (stage_) {
        case Stage::Headers: {
            qsizetype end = buffer_.indexOf("\r\n\r\n"), endLength = 4;
            const qsizetype bare = buffer_.indexOf("\n\n");
            // The earliest terminator wins, whichever form it has: for "HTTP/1.1 200 OK\n\nx", end
            // is 15 and endLength is 2.
            if (bare >= 0 && (end < 0 || bare < end)) {
                end = bare;
                endLength = 2;
            }
            // The bound also applies before any terminator has come, so headers that never end
            // stop at maxHeaderSize buffered bytes.
            if ((end < 0 ? buffer_.size() : end) > maxHeaderSize) {
                GiveUp("the reply's headers are longer than " + QByteArray::number(maxHeaderSize) + " bytes");
                return false;
            }
            if (end < 0)
                return true;
            if (!ParseHeaders(end, endLength))
                return false;
            break;
        }
        case Stage::Body: {
            // A body of known length takes no more than bodyLeft_, and bytes past it stay in
            // buffer_.
            const qsizetype take = untilClose_ ? buffer_.size() : std::min<qint64>(bodyLeft_, buffer_.size());
            answer_.body += buffer_.left(take);
            buffer_.remove(0, take);
            bodyLeft_ -= take;
            if (answer_.body.size() > maxBody_) {
                GiveUp(BodyTooLong());
                return false;
            }
            if (!untilClose_ && bodyLeft_ == 0) {
                Finish();
                return false;
            }
            return true;
        }
        case Stage::ChunkSize: {
            qsizetype length = 0;
            const qsizetype end = LineEnd(buffer_, 0, length);
            if ((end < 0 ? buffer_.size() : end) > maxChunkLineSize) {
                GiveUp("a chunk-size line of the reply is longer than " + QByteArray::number(maxChunkLineSize)
                       + " bytes");
                return false;
            }
            if (end < 0)
                return true;
            // The size, in hex, before any extension.
            const QByteArray size = buffer_.left(end).split(';').first().trimmed();
            buffer_.remove(0, end + length);
            bool ok = false;
            // At most 8 hex digits keeps the value within 0xFFFFFFFF, so the conversion cannot
            // overflow. An empty size gives ok false. For "1a;name=v", size is "1a", which is 26.
            bodyLeft_ = size.size() <= 8 ? size.toLongLong(&ok, 16) : -1;
            if (!ok || bodyLeft_ < 0) {
                Fail("a malformed chunk size");
                return false;
            }
            // Checked at the size line, so a chunk that would pass maxBody_ is refused before any
            // of its data is read.
            if (answer_.body.size() + bodyLeft_ > maxBody_) {
                GiveUp(BodyTooLong());
                return false;
            }
            // A zero-size chunk ends the data, and trailer lines follow it.
            stage_ = bodyLeft_ == 0 ? Stage::Trailers : Stage::ChunkData;
            break;
        }
        case Stage::ChunkData: {
            const qsizetype take = std::min<qint64>(bodyLeft_, buffer_.size());
            answer_.body += buffer_.left(take);
            buffer_.remove(0, take);
            bodyLeft_ -= take;
            if (bodyLeft_ > 0)
                return true;
            stage_ = Stage::ChunkEnd;
            break;
        }
        case Stage::ChunkEnd:
        case Stage::Trailers: {
            qsizetype length = 0;
            const qsizetype end = LineEnd(buffer_, 0, length);
            // trailerBytes_ adds up the trailer lines across calls, so many short trailers are
            // bounded too. It is reset after each chunk's line end.
            trailerBytes_ += end < 0 ? 0 : end + length;
            if (trailerBytes_ > maxHeaderSize || (end < 0 && buffer_.size() > maxHeaderSize)) {
                GiveUp("the reply's headers are longer than " + QByteArray::number(maxHeaderSize) + " bytes");
                return false;
            }
            if (end < 0)
                return true;
            buffer_.remove(0, end + length);
            if (stage_ == Stage::ChunkEnd) {
                trailerBytes_ = 0;
                // The line after a chunk's data must be empty.
                if (end != 0) {
                    Fail("no line end after a chunk");
                    return false;
                }
                stage_ = Stage::ChunkSize;
            } else if (end == 0) {
                Finish();
                return false;
            }
            break;
        }
        case Stage::Done:
            return false;
        }
    }
}

bool HttpGet::ParseHeaders(qsizetype end, qsizetype endLength)
{
    // Splitting on '\n' leaves any '\r' at the line ends, and the trimmed() calls below remove it.
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    buffer_.remove(0, end + endLength);
    // "HTTP/1.1 200 OK"
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    bool ok = false;
    // For "HTTP/1.1 301 Moved", status is {"HTTP/1.1", "301", "Moved"}, which gives 301.
    answer_.status = status.size() >= 2 && status[0].startsWith("HTTP/1.") ? status[1].toInt(&ok) : 0;
    if (!ok || answer_.status < 100 || answer_.status > 999) {
        answer_.status = 0;
        Fail("no HTTP status line");
        return false;
    }
    qint64 length = -1;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // A line without a colon, or one that starts with a colon, has no header name and is
        // skipped.
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name == "content-length") {
            length = value.toLongLong(&ok);
            if (!ok || length < 0)
                length = -1;
        } else if (name == "transfer-encoding") {
            chunked = value.toLower().contains("chunked");
        } else if (name == "location") {
            answer_.location = value;
        }
    }
    // A status outside 2xx finishes with its status and any Location, and nothing more is read.
    if (answer_.status < 200 || answer_.status > 299) {
        Finish(); // a redirect or an error: its body tells nothing
        return false;
    }
    if (chunked) {
        stage_ = Stage::ChunkSize;
    } else {
        stage_ = Stage::Body;
        // A missing or invalid Content-Length means the body runs until the server closes.
        untilClose_ = length < 0;
        bodyLeft_ = std::max<qint64>(length, 0);
        if (length > maxBody_) {
            GiveUp(BodyTooLong());
            return false;
        }
        if (length == 0) {
            Finish();
            return false;
        }
    }
    return true;
}

void HttpGet::Closed()
{
    if (stage_ == Stage::Done)
        return;
    // What came with the close.
    buffer_ += socket_->readAll();
    // Parse returns true only while it waits for more bytes, and at a close that is a complete
    // reply only for a body that runs until close.
    if (Parse() && stage_ == Stage::Body && untilClose_)
        Finish();
    else if (stage_ != Stage::Done)
        Fail("the server closed the connection before the reply ended");
}

void HttpGet::Finish()
{
    Abort();
    emit Finished(answer_);
}

void HttpGet::Fail(const char* why)
{
    if (stage_ == Stage::Done)
        return;
    // The answer is reset so that a partly read status or body does not reach the receiver, and
    // status is left at 0.
    answer_ = HttpAnswer();
    answer_.failed = why;
    Finish();
}

void HttpGet::GiveUp(const QByteArray& why)
{
    // As in Fail, the partial answer is dropped. givenUp tells the receiver a bound was passed.
    answer_ = HttpAnswer();
    answer_.givenUp = why;
    Finish();
}

QByteArray HttpGet::BodyTooLong() const
{
    return "the reply is longer than " + QByteArray::number(maxBody_) + " bytes";
}
