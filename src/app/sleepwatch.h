#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// Calibration lost behind the keeper's back, where no display event tells:
// the card may wake from sleep with a table of its own, and a switch back
// from another virtual terminal may have left another program's table. This
// listens to logind on the system bus: the manager's PrepareForSleep(false)
// (waking up), and the Active property of this process's own session
// turning true. Each makes the running loop load every attached monitor's
// association once (ReloadAllMonitors). Without a system bus or logind it
// does nothing, and says nothing. GUI thread.
class SleepWatch : public QObject
{
    Q_OBJECT
public:
    explicit SleepWatch(QObject* parent = nullptr);

    // Subscribes to the manager's signal and looks up the session (by this
    // process, else by $XDG_SESSION_ID), without waiting for the answers.
    void Start();

private slots:
    void PrepareForSleep(bool start);
    void SessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void FindSession(bool byProcess);
    void WatchSession(const QString& path);
    void SessionActive(bool active);

    bool active_ = true; // as last known; the start's own session is active
};
