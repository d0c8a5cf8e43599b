#include "updatecheck.h"

#include "core/activitylog.h"
#include "core/version.h"
#include "settings/appsettings.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QVersionNumber>

#include <utility>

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
    , manager_(new QNetworkAccessManager(this))
    , checkTimer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &UpdateCheck::check);
    checkTimer_->setSingleShot(true);
    connect(checkTimer_, &QTimer::timeout, this, [this] {
        // The transfer timeout only catches silence: a server that sends a
        // byte now and then would keep the check open for ever.
        if (pending_)
            GiveUp(pending_, "no whole reply within " + QByteArray::number(checkTimeoutMs_ / 1000) + " seconds");
    });
    connect(manager_, &QNetworkAccessManager::finished, this, &UpdateCheck::replyFinished);
}

void UpdateCheck::check()
{
    if (AppSettings.updateAvailable) {
        emit UpdateFound();
        return;
    }
    timer_->setInterval(day);
    AbandonRequest();

    QNetworkRequest request(updateFile_);
    request.setTransferTimeout(transferTimeoutMs_);
    // Qt's default follows a redirect to any host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxRedirects);
    QNetworkReply* reply = manager_->get(request);
    // The version text is a few bytes: a longer body is no answer of ours,
    // and an endless one must not fill memory. Each piece is taken out as it
    // arrives and counted (a streamed body has no length to judge by), and
    // the reply buffers no more than the cap meanwhile.
    reply->setReadBufferSize(maxBodySize + 1);
    pending_ = reply;
    body_.clear();
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { ReadBody(reply); });
    connect(reply, &QNetworkReply::redirected, this,
            [this, reply](const QUrl& target) { CheckRedirect(reply, target); });
    checkTimer_->start(checkTimeoutMs_);
}

void UpdateCheck::ReadBody(QNetworkReply* reply)
{
    if (reply != pending_)
        return;
    body_ += reply->read(maxBodySize + 1 - body_.size());
    if (body_.size() > maxBodySize)
        GiveUp(reply, "the reply is longer than " + QByteArray::number(maxBodySize) + " bytes");
}

void UpdateCheck::CheckRedirect(QNetworkReply* reply, const QUrl& target)
{
    if (reply != pending_)
        return;
    const bool sameHost = target.host().compare(updateFile_.host(), Qt::CaseInsensitive) == 0;
    const bool downgrade = updateFile_.scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https");
    if (sameHost && !downgrade) {
        emit reply->redirectAllowed();
        return;
    }
    GiveUp(reply,
           "the server sent it on to " + target.toDisplayString(QUrl::RemoveUserInfo).toUtf8()
               + (downgrade ? ", without encryption" : ", another host"));
}

void UpdateCheck::GiveUp(QNetworkReply* reply, const QByteArray& why)
{
    pending_ = nullptr;
    body_.clear();
    checkTimer_->stop();
    {
        LogEvent log;
        log.Timestamp() << "Update check given up: " << why << ".\n\n" << Flush;
    }
    reply->abort(); // its finished() is ignored
}

void UpdateCheck::replyFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != pending_)
        return; // abandoned: checks were switched off, a newer check began, or given up
    if (reply->error() == QNetworkReply::NoError)
        ReadBody(reply); // what is left in its buffer
    if (reply != pending_)
        return; // too long
    pending_ = nullptr;
    checkTimer_->stop();
    const QByteArray body = std::exchange(body_, QByteArray());

    // A failure is one log line; the terminal hears nothing of the check.
    if (reply->error() != QNetworkReply::NoError) {
        LogFailure(Printable(reply->errorString().toUtf8()));
        return;
    }

    const Answer answer = ReadAnswer(body);
    if (answer == Answer::None) {
        // An empty body, an older version, or a captive portal's or server's
        // page sent with status 200 tells nothing: like a network error.
        LogFailure("the reply holds no newer or current version text: \"" + Printable(body.left(64)) + "\"");
        return;
    }
    if (answer == Answer::Current) {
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
    if (QNetworkReply* reply = pending_) {
        pending_ = nullptr;
        body_.clear();
        reply->abort(); // its finished() comes at once and is ignored
    }
}
