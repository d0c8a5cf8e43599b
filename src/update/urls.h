#pragma once

#include <QUrl>

// The addresses on the maker's sites, configured at build time.

// The update file holding the newest release's version text. The
// environment variable RAMPKEEPER_UPDATE_URL, when set, replaces it.
QUrl UpdateFileUrl();
// The download page "Yes" in the update dialog opens.
QUrl DownloadPageUrl();
// The donation page the donate picture opens.
QUrl DonationPageUrl();
