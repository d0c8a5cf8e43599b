/*
 * Turns a KeptStatus into the window's status texts and into marks on the monitor, resolution and
 * mode lists. The text functions walk status.monitors in order. The Mark functions walk one level
 * of the tree's linked nodes alongside the list's rows, so row i is taken to be the i-th node.
 * Each node finds its attached counterpart through AttachedAs, a linear search by SameMonitor.
 * Mark then sets the font, icon, tip and accessible text together, so the four say the same thing.
 */
#include "statusview.h"

#include "tree/tree.h"

#include <QFileInfo>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>

namespace {

// An empty association reads "none". A profile file name is cut to its file part, so
// "/x/y/dell.icc" shows as "dell.icc". Any other association is shown whole.
QString ShortName(const QString& association)
{
    if (association.isEmpty())
        return QStringLiteral("none");
    return IsProfileFileName(association) ? QFileInfo(association).fileName() : association;
}

// The state added to a monitor's short text: only where the association is
// not in place as asked.
QString Trouble(const KeptStatus& status, const MonitorStatus& monitor)
{
    // When the ramps are not kept, no monitor gets a state added.
    if (!status.kept)
        return QString();
    // An unread profile is reported whatever the load outcome is.
    if (monitor.unreadProfile)
        return QStringLiteral(" (%1)").arg(StateText(status, monitor));
    // NotYet, Failed and Mirror add the state text; every other outcome adds nothing.
    switch (monitor.outcome) {
    case LoadOutcome::NotYet:
    case LoadOutcome::Failed:
    case LoadOutcome::Mirror:
        return QStringLiteral(" (%1)").arg(StateText(status, monitor));
    default:
        return QString();
    }
}

// The pointer points into status.monitors and is valid only while that status lives unchanged. It
// is null for a monitor that is not attached now.
const MonitorStatus* AttachedAs(const KeptStatus& status, const DisplayDeviceA& device)
{
    for (const MonitorStatus& monitor : status.monitors) {
        if (SameMonitor(monitor.device, device))
            return &monitor;
    }
    return nullptr;
}

// The green dot of "attached now" / "in use now", and a blank of its size
// that keeps the other items' texts in line.
QIcon Dot(bool on)
{
    // Built once, on the first call, and shared afterwards. The circle sits inside the 16-pixel
    // square with a margin, so antialiasing does not clip it.
    static const QIcon dot = [] {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor(0x1b, 0x5e, 0x20));
        painter.setBrush(QColor(0x2e, 0xa0, 0x43));
        painter.drawEllipse(QRectF(3.5, 3.5, 9, 9));
        return QIcon(pixmap);
    }();
    // Same size but fully transparent: items without a dot still reserve the icon's space.
    static const QIcon blank = [] {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::transparent);
        return QIcon(pixmap);
    }();
    return on ? dot : blank;
}

void Mark(QListWidgetItem& item, bool inUse, const QString& inUseWords, int associations, const QString& association)
{
    QFont font = item.font();
    // Bold follows the count of associations under the node, not whether the node itself holds
    // one.
    font.setBold(associations > 0);
    item.setFont(font);
    item.setIcon(Dot(inUse));
    QStringList words;
    if (inUse)
        words << inUseWords;
    // A node's own association is named rather than counted. Otherwise a count of 1 gives "1
    // association", 3 gives "3 associations", and 0 adds nothing.
    if (!association.isEmpty())
        words << QStringLiteral("associated: %1").arg(association);
    else if (associations == 1)
        words << QStringLiteral("1 association");
    else if (associations > 1)
        words << QStringLiteral("%1 associations").arg(associations);
    // With nothing to say, the tip is cleared, so a tip from an earlier mark does not stay.
    item.setToolTip(words.isEmpty() ? QString() : words.join(QStringLiteral("; ")));
    // A multi-line item text becomes one line. For example, "DP-1\nMonitor" with the word
    // "attached" is read as "DP-1, Monitor, attached".
    QString name = item.text().trimmed();
    name.replace(QLatin1Char('\n'), QStringLiteral(", "));
    item.setData(Qt::AccessibleTextRole, words.isEmpty() ? name : name + QStringLiteral(", ") + words.join(", "));
}

} // namespace

QString KeptText(const KeptStatus& status)
{
    return status.kept ? QStringLiteral("Keeping the ramps loaded") : QStringLiteral("Stopped: the ramps are not kept");
}

QString MonitorsText(const KeptStatus& status)
{
    if (status.monitors.empty())
        return QStringLiteral("No monitor attached");
    QStringList parts;
    for (const MonitorStatus& monitor : status.monitors)
        parts << monitor.Connector() + QStringLiteral(": ") + ShortName(monitor.association) + Trouble(status, monitor);
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString StatusDetails(const KeptStatus& status)
{
    QStringList lines;
    for (const MonitorStatus& monitor : status.monitors) {
        // Unlike MonitorsText, this names the whole association; width, height and refresh rate
        // come from the attached mode.
        lines << QStringLiteral("%1 (%2, %3x%4 @ %5 Hz): %6, %7")
                     .arg(monitor.Connector(), monitor.MonitorName())
                     .arg(monitor.mode.dmPelsWidth)
                     .arg(monitor.mode.dmPelsHeight)
                     .arg(monitor.mode.dmDisplayFrequency)
                     .arg(monitor.association.isEmpty() ? QStringLiteral("no association") : monitor.association,
                          StateText(status, monitor));
    }
    return lines.join(QLatin1Char('\n'));
}

void MarkMonitorItems(QListWidget& list, const Monitor* firstMonitor, const KeptStatus& status)
{
    int row = 0;
    // Stops at the end of the chain or of the list, whichever comes first, so a list with fewer
    // rows than monitors leaves the extra monitors unmarked.
    for (const Monitor* m = firstMonitor; m && row < list.count(); m = m->next.get(), ++row) {
        // Only a monitor with a global mode names its association on the item; the others are only
        // counted.
        const QString association = m->isGlobal && m->globalMode ? m->globalMode->profileName : QString();
        Mark(*list.item(row), AttachedAs(status, m->displayDevice) != nullptr, QStringLiteral("attached"),
             AssociationCount(*m), association);
    }
}

void MarkResolutionItems(QListWidget& list, const Monitor& monitor, const KeptStatus& status)
{
    const MonitorStatus* attached = AttachedAs(status, monitor.displayDevice);
    int row = 0;
    // The walk starts after resolutionsHead, a head node that is not itself listed; MarkModeItems
    // starts after modesHead the same way.
    for (const Resolution* r = monitor.resolutionsHead->next.get(); r && row < list.count(); r = r->next.get()) {
        // A resolution is current when the attached mode's width and height match it. The casts
        // compare the mode's fields as signed 32-bit values, like the resolution's.
        const bool current = attached && static_cast<std::int32_t>(attached->mode.dmPelsWidth) == r->width
            && static_cast<std::int32_t>(attached->mode.dmPelsHeight) == r->height;
        Mark(*list.item(row++), current, QStringLiteral("current resolution"), AssociationCount(*r), QString());
    }
}

void MarkModeItems(QListWidget& list, const Monitor& monitor, const Resolution& resolution, const KeptStatus& status)
{
    const MonitorStatus* attached = AttachedAs(status, monitor.displayDevice);
    int row = 0;
    for (const Mode* m = resolution.modesHead->next.get(); m && row < list.count(); m = m->next.get()) {
        const bool current = attached && SameMode(attached->mode, m->displayMode);
        // A mode holds at most one association, its profileName, so its count is 1 when the name
        // is set and 0 otherwise.
        Mark(*list.item(row++), current, QStringLiteral("current mode"), m->profileName.isEmpty() ? 0 : 1,
             m->profileName);
    }
}

QString AssociationsPhrase(int count, const char* possessive)
{
    // A count of 1 gives "its association" and 3 gives "its 3 associations"; 0 also takes the
    // plural, "its 0 associations".
    return count == 1 ? QStringLiteral("%1 association").arg(QLatin1String(possessive))
                      : QStringLiteral("%1 %2 associations").arg(QLatin1String(possessive)).arg(count);
}
