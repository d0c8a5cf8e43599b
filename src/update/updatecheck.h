#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

class HttpGet;
struct HttpAnswer;
class QTimer;

// The daily question to the maker's server whether a newer release exists.
// While checkForUpdates is on, check() runs at start-up and then every 24
// hours after an answer that holds no update. A newer version sets
// updateAvailable (saved), logs "Update is available." and emits
// UpdateFound; from then on check() only emits UpdateFound. Start-up shows the
// update dialog on it. Runs on the GUI thread.
class UpdateCheck : public QObject
{
    Q_OBJECT

public:
    // The update file is fetched from updateFile.
    explicit UpdateCheck(const QUrl& updateFile, QObject* parent = nullptr);

    // Restarts the 24-hour timer ("Yes" and "Remind me later").
    void remindLater();
    // Stops the timer and abandons a request under way: its reply, when it
    // comes, is ignored ("Never remind me again", checks switched off).
    void stopTimer();

    // The longest body read, the request's transfer timeout (no data for
    // that long) and the time the whole check may take, counted from its
    // start, redirects and headers included: a longer, endless, stalled or
    // trickling reply is a failed check. A body or headers past their cap
    // (HttpGet) and a check past its time are given up with one log line.
    static constexpr qint64 maxBodySize = 256;
    static constexpr int defaultTransferTimeoutMs = 30000;
    static constexpr int defaultCheckTimeoutMs = 60000;
    void SetTransferTimeout(int ms) { transferTimeoutMs_ = ms; }
    void SetCheckTimeout(int ms) { checkTimeoutMs_ = ms; }
    // Redirects are followed only to the same host name (compared as
    // written: "localhost" is not "127.0.0.1"), on any port, and never from
    // https to http; at most this many.
    static constexpr int maxRedirects = 3;

    QTimer* timer() const { return timer_; }
    // Whether a request is under way (tests).
    bool RequestPending() const { return !pending_.isNull(); }

signals:
    // A newer release than this one is offered (or was, in an earlier run).
    void UpdateFound();

public slots:
    void check();

private:
    // Sends the request for url (the update file, or where it was sent on).
    void Request(const QUrl& url);
    void ReplyFinished(const HttpAnswer& answer);
    void AbandonRequest();
    // Gives up the request under way with a log line saying why.
    void GiveUp(const QByteArray& why);
    // Whether the check may follow a redirect to target; gives up if not.
    bool RedirectAllowed(const QUrl& target);

    QUrl updateFile_;
    QTimer* timer_;
    QPointer<HttpGet> pending_;
    QUrl pendingUrl_;
    int redirects_ = 0; // followed in this check
    QTimer* checkTimer_; // the whole check's time
    int transferTimeoutMs_ = defaultTransferTimeoutMs;
    int checkTimeoutMs_ = defaultCheckTimeoutMs;
};

// The one update check, created at start-up.
extern UpdateCheck* updateCheck;
