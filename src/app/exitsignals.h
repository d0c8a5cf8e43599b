#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (log-out, service manager, Ctrl+C, the
// terminal going away) into an orderly quit of the event loop, so the exit
// handler runs as on any other orderly exit. The signal handler only writes a
// byte to a socket pair; the event loop does the rest.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    // Restores the default actions and closes the socket pair.
    ~TerminationSignals() override;

    // A termination signal arrived. Start-up asks between its steps: the
    // event loop that would act on the signal does not run yet.
    static bool Received();

private:
    void OnSignal();
    QSocketNotifier* notifier_ = nullptr;
};
