/*
 * Keeps a copy of each monitor's load status that any thread can read under statusMutex. The loop
 * calls RecordLoad after each load; it sets the entry's outcome, and PublishKeptStatus then copies
 * the whole liveDisplays list. The listeners are called afterwards, outside the lock.
 * CurrentKeptStatus returns that copy while the loop is on and has published since
 * ForgetKeptStatus. Otherwise it polls the attached monitors into a list of its own. The remaining
 * functions turn a status into flags, words and JSON.
 */
#include "keptstatus.h"

#include "loopcontrol.h"
#include "pollpass.h"

#include "display/display.h"
#include "ramps/gammaramp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

namespace {

// Guards published, publishedSinceStart, listener and moreListeners.
std::mutex statusMutex;
// Under statusMutex.
std::vector<MonitorStatus> published;
// Tells "nothing published yet" apart from a published list that is empty because no monitor is
// attached.
bool publishedSinceStart = false;
std::function<void()> listener;
std::vector<std::function<void()>> moreListeners;

// Null functions are skipped, so an unset listener costs nothing.
void Tell(const std::vector<std::function<void()>>& listeners)
{
    for (const std::function<void()>& tell : listeners) {
        if (tell)
            tell();
    }
}

MonitorStatus StatusOf(const LiveDisplayEntry& entry)
{
    MonitorStatus status;
    CopyDisplayDevice(status.device, entry.displayDevice);
    CopyDisplayMode(status.mode, entry.displayMode);
    status.association = entry.profileName;
    // A name that looks like a profile file but has no ramp read from it.
    status.unreadProfile = !entry.hasFileRamp && IsProfileFileName(entry.profileName);
    status.outcome = entry.outcome;
    // The temperature is recorded only for a table that was actually loaded. Every other outcome
    // keeps the default of 6500.
    if (entry.outcome == LoadOutcome::Verified || entry.outcome == LoadOutcome::Loaded)
        status.temperature = entry.heldKelvin;
    return status;
}

} // namespace

QString MonitorStatus::Connector() const
{
    return QString::fromLocal8Bit(FieldBytes(device.DeviceName));
}

QString MonitorStatus::MonitorName() const
{
    return QString::fromLocal8Bit(FieldBytes(device.DeviceString));
}

void PublishKeptStatus()
{
    std::vector<MonitorStatus> copy;
    for (const LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
        copy.push_back(StatusOf(*entry));
        if (entry->outcome != LoadOutcome::Mirror)
            continue;
        // The owner is the earlier entry on the same table.
        for (const LiveDisplayEntry* e = liveDisplays.first(); e != entry; e = e->next.get()) {
            if (e->gammaTable == entry->gammaTable) {
                copy.back().mirrorOf = QString::fromLocal8Bit(FieldBytes(e->displayDevice.DeviceName));
                break;
            }
        }
    }
    // The listeners are copied under the lock and called after it is released. A listener that
    // reads the status or sets a listener then cannot lock the non-recursive mutex a second time.
    std::vector<std::function<void()>> tell;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        published = std::move(copy);
        publishedSinceStart = true;
        tell = moreListeners;
        // The main listener goes last, even when null; Tell skips it in that case.
        tell.push_back(listener);
    }
    Tell(tell);
}

void TellKeptStatusListeners()
{
    std::vector<std::function<void()>> tell;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        tell = moreListeners;
        tell.push_back(listener);
    }
    Tell(tell);
}

void RecordLoad(LiveDisplayEntry& entry, std::optional<bool> loaded)
{
    const DisplayInterface& display = ActiveDisplay();
    // Nothing loaded gives Mirror or LeftAlone. A failed load gives Failed. A success counts as
    // Verified only where tables can be read back and the program writes them itself; in every
    // other case it counts as Loaded.
    if (!loaded)
        entry.outcome = entry.mirror ? LoadOutcome::Mirror : LoadOutcome::LeftAlone;
    else if (!*loaded)
        entry.outcome = LoadOutcome::Failed;
    else if (display.CanReadGamma() && !display.LoadsProfilesItself())
        entry.outcome = LoadOutcome::Verified;
    else
        entry.outcome = LoadOutcome::Loaded;
    PublishKeptStatus();
}

void ForgetKeptStatus()
{
    std::lock_guard<std::mutex> lock(statusMutex);
    published.clear();
    publishedSinceStart = false;
}

KeptStatus CurrentKeptStatus()
{
    KeptStatus status;
    status.kept = loopOn;
    const DisplayInterface& display = ActiveDisplay();
    status.readBack = display.CanReadGamma();
    status.desktopLoads = display.LoadsProfilesItself();
    if (loopOn) {
        std::lock_guard<std::mutex> lock(statusMutex);
        // Right after a start, ForgetKeptStatus has cleared this flag. Until the loop's first
        // publication, the status is polled afresh below.
        if (publishedSinceStart) {
            status.monitors = published;
            return status;
        }
    }
    // Asked afresh: the same enumeration and lookup as the loop's, on a list
    // of its own (liveDisplays may belong to the loop).
    LiveDisplayList attached;
    // Only the lookup runs on this list, so every entry keeps outcome NotYet and the default
    // temperature.
    PollDisplays(attached);
    for (LiveDisplayEntry* entry = attached.first(); entry; entry = entry->next.get()) {
        LookUpAssociation(*entry);
        status.monitors.push_back(StatusOf(*entry));
    }
    return status;
}

void SetKeptStatusListener(std::function<void()> tell)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    listener = std::move(tell);
}

void AddKeptStatusListener(std::function<void()> tell)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    moreListeners.push_back(std::move(tell));
}

bool IsLoaded(const KeptStatus& status, const MonitorStatus& monitor)
{
    // An unread profile never counts as loaded, because what went in is what no association would
    // get.
    return status.kept && !monitor.unreadProfile
        && (monitor.outcome == LoadOutcome::Verified || monitor.outcome == LoadOutcome::Loaded);
}

std::optional<bool> IsVerified(const KeptStatus& status, const MonitorStatus& monitor)
{
    // Only Verified and Failed give an answer, and only where tables are read back by the program
    // itself. NotYet, Loaded, LeftAlone and Mirror give nullopt.
    if (status.kept && status.readBack && !status.desktopLoads && !monitor.unreadProfile) {
        if (monitor.outcome == LoadOutcome::Verified)
            return true;
        if (monitor.outcome == LoadOutcome::Failed)
            return false;
    }
    return std::nullopt;
}

QString ModeText(const MonitorStatus& monitor)
{
    // For example, width 2560, height 1440 and frequency 60 give "2560x1440 @ 60 Hz".
    return QStringLiteral("%1x%2 @ %3 Hz")
        .arg(monitor.mode.dmPelsWidth)
        .arg(monitor.mode.dmPelsHeight)
        .arg(monitor.mode.dmDisplayFrequency);
}

QString StateText(const KeptStatus& status, const MonitorStatus& monitor)
{
    if (!status.kept)
        return QStringLiteral("not kept (stopped)");
    // With an unread profile, Failed, Mirror and NotYet fall through to the general wording below.
    if (monitor.unreadProfile) {
        switch (monitor.outcome) {
        case LoadOutcome::Verified:
        case LoadOutcome::Loaded:
            return QStringLiteral("profile not read, linear ramp loaded instead");
        case LoadOutcome::LeftAlone:
            return QStringLiteral("profile not read, nothing loaded");
        default:
            break;
        }
    }
    // Verified or Loaded with no association means the linear ramp was loaded because
    // loadLinearCurveByDefault is on.
    const bool none = monitor.association.isEmpty();
    switch (monitor.outcome) {
    case LoadOutcome::NotYet:
        return QStringLiteral("loading");
    case LoadOutcome::Verified:
        return none ? QStringLiteral("linear ramp loaded, verified") : QStringLiteral("loaded, verified");
    case LoadOutcome::Loaded:
        if (status.desktopLoads)
            return QStringLiteral("taken by the desktop");
        return none ? QStringLiteral("linear ramp loaded (cannot be read back)")
                    : QStringLiteral("loaded (cannot be read back)");
    case LoadOutcome::Failed:
        return QStringLiteral("failed to load");
    case LoadOutcome::LeftAlone:
        if (status.desktopLoads)
            return QStringLiteral("the desktop's own profile");
        return none ? QStringLiteral("nothing loaded (no association)") : QStringLiteral("left alone");
    case LoadOutcome::Mirror:
        return QStringLiteral("mirrors %1").arg(monitor.mirrorOf);
    }
    return QString();
}

QByteArray KeptStatusJson(const KeptStatus& status)
{
    QJsonArray monitors;
    for (const MonitorStatus& monitor : status.monitors) {
        QJsonObject object;
        object.insert(QStringLiteral("connector"), monitor.Connector());
        object.insert(QStringLiteral("monitor"), monitor.MonitorName());
        object.insert(QStringLiteral("association"),
                      monitor.association.isEmpty() ? QJsonValue() : QJsonValue(monitor.association));
        object.insert(QStringLiteral("loaded"), IsLoaded(status, monitor));
        const std::optional<bool> verified = IsVerified(status, monitor);
        object.insert(QStringLiteral("verified"), verified ? QJsonValue(*verified) : QJsonValue());
        object.insert(QStringLiteral("kept"), status.kept);
        object.insert(QStringLiteral("state"), StateText(status, monitor));
        object.insert(QStringLiteral("mode"), ModeText(monitor));
        // A stopped loop reports 6500 whatever temperature was recorded.
        object.insert(QStringLiteral("temperature"), status.kept ? monitor.temperature : 6500);
        if (monitor.outcome == LoadOutcome::Mirror)
            object.insert(QStringLiteral("mirrors"), monitor.mirrorOf);
        monitors.append(object);
    }
    return QJsonDocument(monitors).toJson(QJsonDocument::Indented);
}
