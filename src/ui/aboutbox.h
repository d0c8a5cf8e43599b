#pragma once

#include <QString>

class QWidget;

// Help > About Rampkeeper: the version, the licence, and where the README is.

// The README of this copy: the installed one (share/doc/rampkeeper beside
// the program's bin folder, or in the XDG data folders), else the one of the
// source tree the program sits in (a build inside it); empty when neither.
QString ReadmeLocation(const QString& programFolder);

// The box's text (rich text) for a README at readme (empty: not found).
QString AboutText(const QString& readme);

// Shows the box, modal to parent, and returns when it is closed.
void ShowAboutBox(QWidget* parent);
