#pragma once

// The test compositor (wlcompositor.c) started and steered from a test, and
// a second gamma client to play another program.

#include "ramps/gammaramp.h"
#include "support/compositorprocess.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <vector>

struct wl_display;

// The test compositor (wlcompositor.c) with the outputs given ("DP-1:256",
// "HEADLESS-1:0", "ODD-1:256/1024", options "--no-gamma" …: see
// wlcompositor.c). Its commands: add, remove, mode, move, revoke, refuse,
// profile, resources.
class TestCompositor : public CompositorProcess
{
public:
    explicit TestCompositor(const QStringList& outputs);

    // The table the output shows now: red, green, blue, uint16 each.
    std::vector<std::uint16_t> Table(const QByteArray& output) const;
};

// A socket that takes connections into its queue (one at most: further ones
// find it full) and never answers, as a compositor that hangs. In a
// temporary folder of its own; its name is the socket's path, which
// WAYLAND_DISPLAY may hold too.
class SilentSocket
{
public:
    SilentSocket();
    ~SilentSocket();
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    // Empty when it could not be made.
    std::string Name() const { return name_; }

private:
    QTemporaryDir dir_;
    int fd_ = -1;
    std::string name_;
};

// A client of its own on the compositor, as another gamma program would be.
class GammaClient
{
public:
    explicit GammaClient(const std::string& socket);
    ~GammaClient();
    GammaClient(const GammaClient&) = delete;
    GammaClient& operator=(const GammaClient&) = delete;

    // Takes the output's gamma control and sets the table (256 entries per
    // channel, resampled to the size the compositor gives). False when the
    // compositor refuses the control or the table. The control is kept until
    // this client goes.
    bool Load(const QByteArray& output, const std::vector<std::uint16_t>& table256);

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The table a compositor of that gamma size is sent for the ramp.
std::vector<std::uint16_t> CompositorTable(const GammaRamp& ramp, std::size_t size);
// The compositor's original (linear) table of that size.
std::vector<std::uint16_t> LinearTable(std::size_t size);
