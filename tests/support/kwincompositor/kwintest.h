#pragma once

// The stand-in for KWin's output management (kwincompositor.c), started and
// steered from a test.

#include "support/compositorprocess.h"

#include <QByteArray>
#include <QStringList>

// The stand-in with the options given ("--devices", "registry" …; see
// kwincompositor.c) and no outputs. Its commands: add, remove, mode, enable,
// foreign, fail, resources.
class KWinCompositor : public CompositorProcess
{
public:
    explicit KWinCompositor(const QStringList& options = {});

    // The output's colour profile now: its path and, after a blank, its
    // source ("/tmp/x.icc 1", " 0" for none and sRGB).
    QByteArray Profile(const QByteArray& output) const;
};
