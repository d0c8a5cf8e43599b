#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One keeper per user and display: two copies would fight over every ramp.
// The first start takes a lock file and listens on a local socket in the
// user's runtime folder (XDG_RUNTIME_DIR, private to the user), both named
// from the display; a later start finds the lock held, asks the running copy
// through the socket to show its window, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the keeper of its display (or no runtime
    // folder exists to arrange it, said on stderr); false when another copy
    // runs and has been asked to show its window.
    bool Claim();

    // "rampkeeper-" and the display ($DISPLAY, or $WAYLAND_DISPLAY) with
    // anything but letters, digits, "." and "-" made "_" and the screen
    // number dropped (":0.0" and ":0" are one X server).
    static QString InstanceName();

signals:
    // Another start of the program on this display asked for the window.
    void ShowRequested();

private:
    void AcceptRequests();
    void ReadRequest(QLocalSocket* socket);

    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
