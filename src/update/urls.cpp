/*
 * Builds the program's addresses from build-time macros. Only the update file's address can be
 * replaced at run time, by a non-empty environment variable.
 */
#include "urls.h"

#include "update/urlconfig.h"

#include <QByteArray>
#include <QString>

QUrl UpdateFileUrl()
{
    const QByteArray overridden = qgetenv("RAMPKEEPER_UPDATE_URL");
    if (!overridden.isEmpty())
        return QUrl(QString::fromUtf8(overridden));
    return QUrl(QStringLiteral(RK_UPDATE_URL));
}

QUrl DownloadPageUrl()
{
    return QUrl(QStringLiteral(RK_DOWNLOAD_URL));
}

QUrl DonationPageUrl()
{
    return QUrl(QStringLiteral(RK_DONATION_URL));
}
