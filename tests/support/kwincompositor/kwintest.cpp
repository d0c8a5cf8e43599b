#include "kwintest.h"

KWinCompositor::KWinCompositor(const QStringList& options)
    : CompositorProcess(QStringLiteral(RK_KWINCOMPOSITOR), options)
{ }

QByteArray KWinCompositor::Profile(const QByteArray& output) const
{
    const QList<QByteArray> lines = StateFile(QString::fromLatin1(output) + QStringLiteral(".state")).split('\n');
    // Fewer than two lines yields this fixed marker.
    if (lines.size() < 2)
        return "(no such output)";
    return lines[0] + ' ' + lines[1];
}
