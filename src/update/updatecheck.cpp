#include "updatecheck.h"

#include "httpget.h"

#include "core/activitylog.h"
#include "core/version.h"
#include "settings/appsettings.h"

#include <QRegularExpression>
#include <QTimer>
#include <QVersionNumber>

UpdateCheck* updateCheck = nullptr;

namespace {

constexpr int day = 86400000;

enum class Answer
{
    Current, // this program's version
    Newer, // a newer release exists
    None, // anything else
};

// The update file holds the newest release's version text: digits separated
// by dots, surrounding whitespace ignored.
Answer ReadAnswer(const QByteArray& body)
{
    const QString text = QString::fromLatin1(body.trimmed());
    static const QRegularExpression versionText(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9})*$"));
    if (!versionText.match(text).hasMatch())
        return Answer::None;
    const QVersionNumber offered = QVersionNumber::fromString(text).normalized();
    const QVersionNumber own = QVersionNumber::fromString(QLatin1String(programVersionText)).normalized();
    const int order = QVersionNumber::compare(offered, own);
    return order == 0 ? Answer::Current : order > 0 ? Answer::Newer : Answer::None;
}

// Bytes of a reply as one line of the log can hold them.
QByteArray Printable(QByteArray text)
{
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    }
    return text;
}

void LogFailure(const QByteArray& why)
{
    LogEvent log;
    log.Timestamp() << "Update check failed: " << why << ".\n\n" << Flush;
}

} // namespace

UpdateCheck::UpdateCheck(const QUrl& updateFile, QObject* parent)
    : QObject(parent)
    , updateFile_(updateFile)
    , timer_(new QTimer(this))
    , checkTimer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &UpdateCheck::check);
    checkTimer_->setSingleShot(true);
    connect(checkTimer_, &QTimer::timeout, this, [this] {
        // The transfer timeout only catches silence: a server that sends a
        // byte now and then would keep the check open for ever.
        if (pending_)
            GiveUp("no whole reply within " + QByteArray::number(checkTimeoutMs_ / 1000) + " seconds");
    });
}

void UpdateCheck::check()
{
    if (AppSettings.updateAvailable) {
        emit UpdateFound();
        return;
    }
    timer_->setInterval(day);
    AbandonRequest();
    redirects_ = 0;
    checkTimer_->start(checkTimeoutMs_);
    Request(updateFile_);
}

void UpdateCheck::Request(const QUrl& url)
{
    // The version text is a few bytes: a longer body is no answer of ours,
    // and an endless one must not fill memory.
    auto* get = new HttpGet(url, maxBodySize, transferTimeoutMs_, this);
    pending_ = get;
    pendingUrl_ = url;
    connect(get, &HttpGet::Finished, this, [this, get](const HttpAnswer& answer) {
        get->deleteLater();
        if (get == pending_)
            ReplyFinished(answer);
    });
}

bool UpdateCheck::RedirectAllowed(const QUrl& target)
{
    const bool sameHost = target.host().compare(updateFile_.host(), Qt::CaseInsensitive) == 0;
    const bool downgrade = updateFile_.scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https");
    if (sameHost && !downgrade)
        return true;
    GiveUp("the server sent it on to " + target.toDisplayString(QUrl::RemoveUserInfo).toUtf8()
           + (downgrade ? ", without encryption" : ", another host"));
    return false;
}

void UpdateCheck::GiveUp(const QByteArray& why)
{
    if (HttpGet* get = pending_) {
        pending_ = nullptr;
        get->Abort();
        get->deleteLater();
    }
    checkTimer_->stop();
    LogEvent log;
    log.Timestamp() << "Update check given up: " << why << ".\n\n" << Flush;
}

void UpdateCheck::ReplyFinished(const HttpAnswer& answer)
{
    pending_ = nullptr;
    if (!answer.givenUp.isEmpty()) {
        GiveUp(answer.givenUp);
        return;
    }
    const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 || answer.status == 307
        || answer.status == 308;
    if (redirect && !answer.location.isEmpty()) {
        const QUrl target = pendingUrl_.resolved(QUrl::fromEncoded(answer.location));
        if (!RedirectAllowed(target))
            return;
        if (++redirects_ <= maxRedirects) {
            Request(target);
            return;
        }
    }
    checkTimer_->stop();
    // A failure is one log line; the terminal hears nothing of the check.
    if (answer.status == 0) {
        LogFailure(Printable(answer.failed.isEmpty() ? QByteArray("no answer") : answer.failed));
        return;
    }
    if (answer.status < 200 || answer.status > 299) {
        LogFailure("the update server answered with status " + QByteArray::number(answer.status));
        return;
    }
    const Answer version = ReadAnswer(answer.body);
    if (version == Answer::None) {
        // An empty body, an older version, or a captive portal's or server's
        // page sent with status 200 tells nothing: like a network error.
        LogFailure("the reply holds no newer or current version text: \"" + Printable(answer.body.left(64)) + "\"");
        return;
    }
    if (version == Answer::Current) {
        timer_->start();
        return;
    }
    AppSettings.updateAvailable = true;
    {
        LogEvent log;
        log.Timestamp() << "Update is available.\n\n" << Flush;
    }
    SaveSettings();
    emit UpdateFound();
}

void UpdateCheck::remindLater()
{
    timer_->setInterval(day);
    timer_->start();
}

void UpdateCheck::stopTimer()
{
    timer_->stop();
    AbandonRequest();
}

void UpdateCheck::AbandonRequest()
{
    checkTimer_->stop();
    if (HttpGet* get = pending_) {
        pending_ = nullptr;
        get->Abort();
        get->deleteLater();
    }
}
