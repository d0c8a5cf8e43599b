/*
 * Publishes the running keeper on the session bus. The constructor ties KeeperFeed's Changed
 * signal to SendChanges. Claim offers the object and then the name, and each property getter reads
 * the feed's current snapshot on every call. The slots steer the loop and the night light through
 * BusControls and KeeperFeed, log each call with the caller's name, and answer a refused call with
 * a D-Bus error. SendChanges and the destructor act only after Claim has succeeded.
 */
#include "busservice.h"

#include "core/activitylog.h"
#include "loop/loopcontrol.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QVariantMap>

const QString BusService::serviceName = QStringLiteral("io.github.rampkeeper.Rampkeeper");
const QString BusService::objectPath = QStringLiteral("/io/github/rampkeeper/Rampkeeper");
const QString BusService::interfaceName = QStringLiteral("io.github.rampkeeper.Rampkeeper1");

namespace {

const QString errorPrefix = QStringLiteral("io.github.rampkeeper.Rampkeeper1.Error.");

} // namespace

// Fields go in the order of the signature a(sssbissu), and operator>> must read them in that same
// order, or a struct read back would have its fields swapped.
QDBusArgument& operator<<(QDBusArgument& argument, const BusMonitor& monitor)
{
    argument.beginStructure();
    argument << monitor.connector << monitor.monitor << monitor.association << monitor.loaded << monitor.verified
             << monitor.state << monitor.mode << monitor.temperature;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, BusMonitor& monitor)
{
    argument.beginStructure();
    argument >> monitor.connector >> monitor.monitor >> monitor.association >> monitor.loaded >> monitor.verified
        >> monitor.state >> monitor.mode >> monitor.temperature;
    argument.endStructure();
    return argument;
}

BusService::BusService(KeeperFeed& feed, BusControls controls, QObject* parent)
    : QObject(parent)
    , feed_(feed)
    , controls_(std::move(controls))
{
    // Registered before any property is read or any signal is sent, so QtDBus can marshal a
    // BusMonitor and the Monitors list through the operators above.
    qDBusRegisterMetaType<BusMonitor>();
    qDBusRegisterMetaType<QList<BusMonitor>>();
    connect(&feed_, &KeeperFeed::Changed, this, &BusService::SendChanges);
}

BusService::~BusService()
{
    if (!registered_)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(objectPath);
    bus.unregisterService(serviceName);
}

bool BusService::Claim()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    LogEvent log;
    log.Timestamp();
    if (!bus.isConnected()) {
        log << "No session D-Bus (" << bus.lastError().message()
            << "): Rampkeeper offers no D-Bus interface in this run.\n\n"
            << Flush;
        return false;
    }
    if (!bus.registerObject(objectPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)) {
        log << "The D-Bus object " << objectPath << " could not be offered: " << bus.lastError().message() << "\n\n"
            << Flush;
        return false;
    }
    // Not queued: a name another copy holds stays with it.
    if (!bus.registerService(serviceName)) {
        // Taken back so that a failed claim leaves no object exported on the bus without the name
        // this copy would own.
        bus.unregisterObject(objectPath);
        log << "The D-Bus name " << serviceName
            << " is held by another program (another copy of Rampkeeper?): this copy offers no D-Bus interface.\n\n"
            << Flush;
        return false;
    }
    registered_ = true;
    log << "Offering the D-Bus interface " << interfaceName << " as " << serviceName << ".\n\n" << Flush;
    return true;
}

bool BusService::Keeping() const
{
    // Each getter reads the feed's current snapshot, so a Get sees the latest values and no copy
    // is kept here.
    return feed_.Current().keeping;
}

bool BusService::Lock() const
{
    return feed_.Current().lock;
}

uint BusService::NightLight() const
{
    return feed_.Current().nightLight;
}

QList<BusMonitor> BusService::Monitors() const
{
    return feed_.Current().monitors;
}

void BusService::LogCall(const char* method, const QString& refusal)
{
    LogEvent log;
    // message() is the call being served, so LogCall only makes sense inside a slot invoked over
    // the bus; its service() is the caller's unique name.
    log.Timestamp() << method << " called over D-Bus by " << message().service();
    if (!refusal.isEmpty())
        log << ": refused: " << refusal;
    log << "\n\n" << Flush;
}

void BusService::Refuse(const char* method, const QString& error, const QString& text)
{
    LogCall(method, text);
    // Within a QDBusContext slot, sending the error here makes QtDBus answer the caller with it in
    // place of the normal empty reply.
    sendErrorReply(error, text);
}

void BusService::Start()
{
    // Starting a loop that already runs is not an error: the call is logged and succeeds without
    // toggle, which would switch the loop off.
    if (loopOn) {
        LogCall("Start()");
        return;
    }
    if (const QString refusal = controls_.startRefusal(); !refusal.isEmpty()) {
        Refuse("Start()", errorPrefix + QStringLiteral("CannotStart"), refusal);
        return;
    }
    LogCall("Start()");
    controls_.toggle();
}

void BusService::Stop()
{
    LogCall("Stop()");
    // Stop always succeeds, and toggle runs only while the loop is on, so a second Stop does not
    // start it again.
    if (loopOn)
        controls_.toggle();
}

void BusService::SwitchNow()
{
    // Refused unless the loop flag is set and its thread is running; only then is every monitor
    // reloaded.
    if (!loopOn || !LoopThreadRunning()) {
        Refuse("SwitchNow()", errorPrefix + QStringLiteral("NotKeeping"),
               QStringLiteral("The ramps are not being kept: call Start first."));
        return;
    }
    LogCall("SwitchNow()");
    ReloadAllMonitors("Asked over D-Bus");
}

void BusService::Show()
{
    LogCall("Show()");
    controls_.show();
}

bool BusService::HaveNightLight(const char* method)
{
    if (feed_.NightLight().Present())
        return true;
    Refuse(method, errorPrefix + QStringLiteral("NoNightLight"), QStringLiteral("This Rampkeeper has no night light."));
    return false;
}

void BusService::SetNightLight(uint kelvin)
{
    if (!HaveNightLight("SetNightLight()"))
        return;
    // A non-empty answer from the setter is its reason for refusing kelvin; it goes back as the
    // standard InvalidArgs error, and only an accepted value is logged as a plain call.
    if (const QString refusal = feed_.NightLight().set(kelvin); !refusal.isEmpty()) {
        Refuse("SetNightLight()", QDBusError::errorString(QDBusError::InvalidArgs), refusal);
        return;
    }
    LogCall("SetNightLight()");
}

void BusService::ResetNightLight()
{
    if (!HaveNightLight("ResetNightLight()"))
        return;
    LogCall("ResetNightLight()");
    feed_.NightLight().reset();
}

void BusService::SendChanges(const KeeperSnapshot& before, const KeeperSnapshot& now)
{
    if (!registered_)
        return;
    QVariantMap changed;
    // Only properties whose values differ go into the map; for example, a lock turned on with
    // nothing else changed sends just {"Lock": true}.
    if (now.keeping != before.keeping)
        changed.insert(QStringLiteral("Keeping"), now.keeping);
    if (now.lock != before.lock)
        changed.insert(QStringLiteral("Lock"), now.lock);
    if (now.nightLight != before.nightLight)
        changed.insert(QStringLiteral("NightLight"), static_cast<uint>(now.nightLight));
    if (now.monitors != before.monitors)
        changed.insert(QStringLiteral("Monitors"), QVariant::fromValue(now.monitors));
    if (changed.isEmpty())
        return; // only what the bus does not show changed
    QDBusMessage signal = QDBusMessage::createSignal(objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The body follows the standard PropertiesChanged form sa{sv}as: the interface, the new
    // values, and an empty list of invalidated names, since every change carries its value.
    signal << interfaceName << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}
