// The loop and editor scenarios on the in-memory display: one adapter per
// monitor, each monitor with two modes.

#include "displayrig.h"

#include "support/fakedisplay.h"

#include <memory>

namespace {

// Scenarios drive this rig through the DisplayRig overrides. A monitor index serves both as an
// adapter slot and as an index into modeIndex_, so it must lie in 0..3, matching Capacity().
class FakeRig : public DisplayRig
{
public:
    QString Problem() const override { return QString(); }
    int Capacity() const override { return 4; }

    // The old install is destroyed before the new one is built, so the two never exist at once.
    // Four adapters, \\.\DISPLAY1 to \\.\DISPLAY4, are then added, and only monitor 0 gets a
    // monitor attached.
    void Reset() override
    {
        install_.reset();
        install_ = std::make_unique<FakeDisplayInstall>();
        for (int i = 0; i < Capacity(); ++i)
            (*install_)->AddAdapter("\\\\.\\DISPLAY" + QByteArray::number(i + 1), "Loop Test Adapter");
        Attach(0);
    }

    void Attach(int monitor) override
    {
        FakeDisplay& fake = **install_;
        // Each monitor gets its own model, name and serial. For example, monitor 2 becomes model
        // RKL0102 with name "Loop Test 2", an ID ending in \0002 and serial SERIAL1002.
        const QByteArray model = "RKL010" + QByteArray::number(monitor);
        fake.AttachMonitor(monitor, "Loop Test " + QByteArray::number(monitor),
                           "MONITOR\\" + model + "\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\000"
                               + QByteArray::number(monitor),
                           "SERIAL" + QByteArray::number(1000 + monitor));
        // The monitor starts in its first mode, 1024x768, with a linear ramp. modeIndex_ is set to
        // match, so SwitchMode's toggle starts from the device's real state.
        fake.SetModes(monitor, { FakeDisplay::MakeMode(1024, 768, 32, 60), FakeDisplay::MakeMode(800, 600, 32, 60) });
        fake.SetCurrentModeIndex(monitor, 0);
        fake.OverwriteRamp(monitor, FakeDisplay::LinearRamp());
        modeIndex_[monitor] = 0;
    }

    // What a backend reports for such units: one model and name, and the
    // adapter's name as the key.
    void MakeTwins(int a, int b) override
    {
        // Both monitors get the same name and hardware ID, and each monitor's serial is its own
        // adapter name, so the two differ only by that key.
        FakeDisplay& fake = **install_;
        for (int monitor : { a, b }) {
            fake.AttachMonitor(monitor, "2475W1", "MONITOR\\AOC2475\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000",
                               fake.AdapterName(monitor));
        }
    }

    void Detach(int monitor) override { (*install_)->DetachMonitor(monitor); }

    // Unlike MakeTwins, the serial comes from the caller, so units can share model and name yet
    // differ, or match, by serial.
    void MakeUnit(int monitor, const QByteArray& serial) override
    {
        (*install_)->AttachMonitor(monitor, "Twin", "MONITOR\\RKT1234\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000",
                                   serial);
    }

    // The third mode has the first mode's size and depth but 49 Hz. SwitchMode only toggles
    // between indexes 0 and 1, so it never selects this mode.
    void AddMode(int monitor) override
    {
        (*install_)->SetModes(monitor,
                              { FakeDisplay::MakeMode(1024, 768, 32, 60), FakeDisplay::MakeMode(800, 600, 32, 60),
                                FakeDisplay::MakeMode(1024, 768, 32, 49) });
    }

    void SwapMonitor(int monitor) override
    {
        (*install_)->AttachMonitor(monitor, "Swapped In",
                                   "MONITOR\\RKS0200\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000", "SERIAL2000");
    }

    void MoveAndSwitchMode(int monitor) override { SwitchMode(monitor); } // positions are not modelled
    bool ReportsChanges() const override { return false; }
    long long RoundTrips() const override { return -1; }

    // In the fake, the monitor is made to share owner's ramp.
    QString Mirror(int monitor, int owner) override
    {
        (*install_)->ShareRamp(monitor, owner);
        return QString();
    }

    void SwitchMode(int monitor) override
    {
        // Toggles between 0 and 1: 1 - 0 gives 1 and 1 - 1 gives 0, so two calls restore the first
        // mode.
        modeIndex_[monitor] = 1 - modeIndex_[monitor];
        (*install_)->SetCurrentModeIndex(monitor, modeIndex_[monitor]);
    }

    void Disturb(int monitor) override
    {
        // Each channel gets a different straight slope, so the ramp differs from LinearRamp and
        // between channels. At i = 255, red is 32640, green 45900 and blue 58650, all below 65535,
        // so the casts never wrap.
        GammaRamp ramp;
        for (int i = 0; i < 256; ++i) {
            ramp.red[i] = static_cast<std::uint16_t>(i * 128);
            ramp.green[i] = static_cast<std::uint16_t>(i * 180);
            ramp.blue[i] = static_cast<std::uint16_t>(i * 230);
        }
        (*install_)->OverwriteRamp(monitor, ramp);
    }

    GammaRamp DeviceRamp(int monitor) override { return (*install_)->StoredRamp(monitor); }
    QByteArray DeviceName(int monitor) const override { return (*install_)->AdapterName(monitor); }
    int OpenContexts() const override { return (*install_)->LiveContexts(); }
    long ServerResources() override { return -1; }

    QString ProfilesUnpublished() const override
    {
        return QStringLiteral("the in-memory display publishes no profiles (as on Windows)");
    }
    QByteArray MonitorProfile(int) override { return {}; }
    QByteArray ScreenProfile(int) override { return {}; }
    QByteArray ScreenProfileVersion() override { return {}; }
    void ForeignProfile(int, const QByteArray&) override { }
    void MakePrimary(int) override { }

private:
    std::unique_ptr<FakeDisplayInstall> install_;
    // The mode index each monitor was last set to by Attach or SwitchMode, zero-initialised.
    int modeIndex_[4] = {};
};

} // namespace

// The factory the scenario tests call to get this rig; the returned unique_ptr gives the caller
// ownership.
std::unique_ptr<DisplayRig> MakeRig()
{
    return std::make_unique<FakeRig>();
}
