#pragma once

#include <QByteArray>
#include <QObject>
#include <QUrl>

class QSslSocket;
class QTimer;

// What one GET brought back.
struct HttpAnswer
{
    int status = 0; // the HTTP status; 0: no answer (network error, silence, a malformed reply)
    QByteArray location; // the Location header, for a redirect
    QByteArray body; // a 2xx answer's whole body
    // Why the reply was given up past one of the bounds below, for the log;
    // empty otherwise.
    QByteArray givenUp;
    // Why no answer came (status 0): the socket's error, a malformed reply.
    QByteArray failed;
};

// One HTTP/1.1 GET (http or https) on the calling thread's event loop, with
// every read bounded in bytes: the status line and headers together, each
// chunk-size line of a chunked body, and the body; the socket buffers no
// more than a header's worth while the program is busy. Redirects are not
// followed: the caller gets the status and the Location.
//
// Not QNetworkAccessManager: its HTTP thread reads a reply's headers and a
// chunk-size line (with its extensions) into memory without any limit and
// says nothing until they end, so a server that never ends them grows the
// program without bound, and an abort waits for that thread.
class HttpGet : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype maxHeaderSize = 16384; // status line and headers, or trailers
    static constexpr qsizetype maxChunkLineSize = 1024; // a chunk's size with its extensions

    // Starts the request: a body past maxBody gives up; silenceMs without a
    // byte ends the request without an answer.
    HttpGet(const QUrl& url, qsizetype maxBody, int silenceMs, QObject* parent = nullptr);
    ~HttpGet() override;

    // Ends the request under way without Finished.
    void Abort();

signals:
    // Emitted once, unless aborted.
    void Finished(const HttpAnswer& answer);

private:
    enum class Stage
    {
        Headers,
        Body, // of known length (bodyLeft_), or until the server closes
        ChunkSize,
        ChunkData,
        ChunkEnd, // the line end after a chunk's data
        Trailers,
        Done,
    };

    void SendRequest();
    void Read();
    // Takes what the buffer holds as far as it goes; false once finished.
    bool Parse();
    bool ParseHeaders(qsizetype end, qsizetype endLength);
    void Closed();
    void Finish();
    void Fail(const char* why); // no answer; why goes to the debug output only
    void GiveUp(const QByteArray& why);
    QByteArray BodyTooLong() const;

    QUrl url_;
    qsizetype maxBody_;
    QSslSocket* socket_;
    QTimer* silence_;
    QByteArray buffer_; // read, not yet parsed
    Stage stage_ = Stage::Headers;
    bool untilClose_ = false; // a body without length or chunks
    qint64 bodyLeft_ = 0; // of a body of known length, or of the chunk
    qsizetype trailerBytes_ = 0;
    HttpAnswer answer_;
};
