#pragma once

#include <QString>

// The association panel's text colours: black while an edit is pending,
// green once it is stored, red for a profile whose calibration was not read.
inline const QString black = QStringLiteral("color: black");
inline const QString green = QStringLiteral("color: green");
inline const QString red = QStringLiteral("color: red");
