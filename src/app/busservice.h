#pragma once

#include "keeperfeed.h"

#include <QDBusContext>
#include <QObject>

#include <functional>

class QDBusArgument;

// The keeper on the session bus, for panels and scripts: the name
// io.github.rampkeeper.Rampkeeper, the object /io/github/rampkeeper/Rampkeeper
// and its interface io.github.rampkeeper.Rampkeeper1 (the introspection data
// in busservice.cpp lists it). Properties follow KeeperFeed; a change is
// sent as org.freedesktop.DBus.Properties.PropertiesChanged with the new
// values. Methods steer the running keeper only: none saves Tree.txt or
// Settings.txt. GUI thread.

Q_DECLARE_METATYPE(BusMonitor)
QDBusArgument& operator<<(QDBusArgument& argument, const BusMonitor& monitor);
const QDBusArgument& operator>>(const QDBusArgument& argument, BusMonitor& monitor);

// What the methods do, from start-up, which knows the windows.
struct BusControls
{
    // Why the loop cannot be started now ("" when it can).
    std::function<QString()> startRefusal;
    // Switches the loop on or off, as File > Start and Stop do.
    std::function<void()> toggle;
    // Brings the window forward, as a second start of the program does.
    std::function<void()> show;
};

class BusService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.github.rampkeeper.Rampkeeper1")
    // Written out for the argument names and the fields' meaning.
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"io.github.rampkeeper.Rampkeeper1\">\n"
                "    <!-- The ramps are kept (File > Start). -->\n"
                "    <property name=\"Keeping\" type=\"b\" access=\"read\"/>\n"
                "    <!-- Lock loaded color profiles: ramps another program changes are put back. -->\n"
                "    <property name=\"Lock\" type=\"b\" access=\"read\"/>\n"
                "    <!-- The night light's temperature in force, in kelvin; 6500 for none. -->\n"
                "    <property name=\"NightLight\" type=\"u\" access=\"read\"/>\n"
                "    <!-- Each attached monitor: connector, monitor, association (empty for none), loaded,\n"
                "         verified (1 read back equal, 0 not, -1 not known), state, mode, temperature. -->\n"
                "    <property name=\"Monitors\" type=\"a(sssbissu)\" access=\"read\"/>\n"
                "    <method name=\"Start\"/>\n"
                "    <method name=\"Stop\"/>\n"
                "    <!-- Loads every attached monitor's association again, at once. -->\n"
                "    <method name=\"SwitchNow\"/>\n"
                "    <!-- Brings the window forward. -->\n"
                "    <method name=\"Show\"/>\n"
                "    <method name=\"SetNightLight\">\n"
                "      <arg name=\"kelvin\" type=\"u\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"ResetNightLight\"/>\n"
                "  </interface>\n")
    Q_PROPERTY(bool Keeping READ Keeping)
    Q_PROPERTY(bool Lock READ Lock)
    Q_PROPERTY(uint NightLight READ NightLight)
    Q_PROPERTY(QList<BusMonitor> Monitors READ Monitors)

public:
    BusService(KeeperFeed& feed, BusControls controls, QObject* parent = nullptr);
    ~BusService() override;

    // Takes the name on the session bus and offers the object; logs what
    // came of it (no session bus, the name taken by another copy).
    bool Claim();

    static const QString serviceName;
    static const QString objectPath;
    static const QString interfaceName;

    bool Keeping() const;
    bool Lock() const;
    uint NightLight() const;
    QList<BusMonitor> Monitors() const;

public slots:
    // The methods of the interface (the only public slots: all are offered).
    void Start();
    void Stop();
    void SwitchNow();
    void Show();
    void SetNightLight(uint kelvin);
    void ResetNightLight();

private:
    void SendChanges(const KeeperSnapshot& before, const KeeperSnapshot& now);
    // The log line of a method call, with the caller's unique name and why
    // it was refused, if it was.
    void LogCall(const char* method, const QString& refusal = QString());
    // Answers the caller with the error and logs it.
    void Refuse(const char* method, const QString& error, const QString& text);
    // False after answering the caller with the error for a missing night light.
    bool HaveNightLight(const char* method);

    KeeperFeed& feed_;
    BusControls controls_;
    bool registered_ = false;
};
