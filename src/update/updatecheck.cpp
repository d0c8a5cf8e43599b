#include "updatecheck.h"

#include "core/activitylog.h"
#include "core/version.h"
#include "settings/appsettings.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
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

} // namespace

UpdateCheck::UpdateCheck(const QUrl& updateFile, QObject* parent)
    : QObject(parent)
    , updateFile_(updateFile)
    , timer_(new QTimer(this))
    , manager_(new QNetworkAccessManager(this))
{
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &UpdateCheck::check);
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
    QNetworkReply* reply = manager_->get(request);
    pending_ = reply;
    // The version text is a few bytes: a longer body is no answer of ours,
    // and an endless one must not fill memory.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > maxBodySize)
            reply->abort();
    });
}

void UpdateCheck::replyFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != pending_)
        return; // abandoned: checks were switched off, or a newer check began
    pending_ = nullptr;

    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "ERROR!";
        qDebug() << reply->errorString();
        return;
    }
    qDebug() << reply->header(QNetworkRequest::ContentTypeHeader).toString();
    qDebug() << reply->header(QNetworkRequest::LastModifiedHeader).toDateTime().toString();
    qDebug() << reply->header(QNetworkRequest::ContentLengthHeader).toULongLong();
    qDebug() << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qDebug() << reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();

    const QByteArray body = reply->read(maxBodySize + 1);
    const Answer answer = body.size() > maxBodySize || !reply->atEnd() ? Answer::None : ReadAnswer(body);
    if (answer == Answer::None) {
        // An empty body, an older version, or a captive portal's or server's
        // page sent with status 200 tells nothing: like a network error.
        qDebug() << "ERROR!";
        qDebug() << "The update file holds no newer or current version text:" << body.left(64);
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
    if (QNetworkReply* reply = pending_) {
        pending_ = nullptr;
        reply->abort(); // its finished() comes at once and is ignored
    }
}
