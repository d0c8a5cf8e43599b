#pragma once

// What the loop and editor scenarios do to the displays, behind one small
// interface so that the same scenarios run on the in-memory display, on the
// dummy X server and on the test compositor. Monitors are numbered 0 …
// Capacity()-1; monitor 0 is attached after Reset, the others are not. Each
// test executable is built with one rig (fakerig.cpp, xrig.cpp or
// waylandrig.cpp), which makes it the active display.

#include "ramps/gammaramp.h"

#include <QByteArray>
#include <QString>

#include <memory>

class DisplayRig
{
public:
    virtual ~DisplayRig() = default;

    // Empty when the rig works; otherwise why it cannot run (the test fails).
    virtual QString Problem() const = 0;
    virtual int Capacity() const = 0;
    // Monitor 0 attached in its first mode, every other monitor detached, and
    // linear ramps everywhere.
    virtual void Reset() = 0;
    virtual void Attach(int monitor) = 0;
    virtual void Detach(int monitor) = 0;
    // Switches the monitor to another of its modes (and back at the next call).
    virtual void SwitchMode(int monitor) = 0;
    // Makes the attached monitors a and b two units of one model whose EDIDs
    // carry the same placeholder serial, as many makers ship them.
    virtual void MakeTwins(int a, int b) = 0;
    // Makes the attached monitor one unit of the model "RKT1234", named
    // "Twin", told apart from other units only by its serial.
    virtual void MakeUnit(int monitor, const QByteArray& serial) = 0;
    // Gives the monitor's output a mode it did not offer: 1024x768 at 49 Hz.
    // Reset takes it away again.
    virtual void AddMode(int monitor) = 0;
    // The monitor on that output is replaced by another one (a new identity).
    virtual void SwapMonitor(int monitor) = 0;
    // Moves the monitor and switches its mode (SwitchMode) in one command.
    virtual void MoveAndSwitchMode(int monitor) = 0;
    // Puts the attached monitor on owner's CRTC (a mirror: one gamma table
    // for both). Empty when done; otherwise why this display cannot.
    virtual QString Mirror(int monitor, int owner) = 0;
    // Whether the display tells the loop about changes (DisplayInterface::Watch).
    virtual bool ReportsChanges() const = 0;
    // Times the display has waited for its server so far; -1 without a server.
    virtual long long RoundTrips() const = 0;
    // Another program loads a ramp of its own.
    virtual void Disturb(int monitor) = 0;
    // The ramp the device holds now, at 256 steps.
    virtual GammaRamp DeviceRamp(int monitor) = 0;
    // The adapter name under which the monitor is enumerated.
    virtual QByteArray DeviceName(int monitor) const = 0;
    // Device contexts made and not yet released; -1 when the rig cannot tell.
    virtual int OpenContexts() const = 0;
    // Resources the display server holds for all its clients together; -1
    // when the rig has no server. Fails the test itself when it cannot count.
    virtual long ServerResources() = 0;

    // Where colour-managed programs find the profile in force, read the way
    // they read it: the monitor's own property, and the screen's numbered
    // ones (0: _ICC_PROFILE, n: _ICC_PROFILE_n). Empty when there is none;
    // "(type …)" when it is there but not as a profile is. Why the display
    // publishes no profiles at all, or empty when it does.
    virtual QString ProfilesUnpublished() const = 0;
    virtual QByteArray MonitorProfile(int monitor) = 0;
    virtual QByteArray ScreenProfile(int number) = 0;
    // The version the screen's profiles say they follow, as text.
    virtual QByteArray ScreenProfileVersion() = 0;
    // Another program puts a profile of its own on the monitor.
    virtual void ForeignProfile(int monitor, const QByteArray& bytes) = 0;
    // The monitor becomes the screen's primary one.
    virtual void MakePrimary(int monitor) = 0;
};

// The rig this test executable was built with.
std::unique_ptr<DisplayRig> MakeRig();
