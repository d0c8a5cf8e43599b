// The loop scenarios on the test compositor through the Wayland backend:
// monitors are the outputs DP-1…DP-4, added, removed and switched by the
// compositor on request, and the ramps are the tables it records. Another
// program is a second gamma client that loads its table and exits, as a
// one-shot gamma tool does: the compositor then restores the original, and
// while the program holds an output the other client is refused.

#include "displayrig.h"

#include "display/display.h"
#include "display/wayland/waylanddisplay.h"
#include "support/wlcompositor/wltest.h"

#include <QTest>

#include <memory>

namespace {

// Two modes every output offers; SwitchMode alternates between them.
const char* const modeA = "1024 768 60000";
const char* const modeB = "800 600 60000";

class WaylandRig : public DisplayRig
{
public:
    WaylandRig()
        : compositor_(QStringList { "DP-1:256" })
    {
        problem_ = compositor_.Problem();
        if (!problem_.isEmpty())
            return;
        SetActiveDisplay(std::make_unique<WaylandDisplay>(compositor_.Socket()));
        attached_[0] = true;
        // The backend says once per display that nothing is read back. Say
        // it here, before any scenario's log is open, or the first scenario
        // that loads would find it among its lines.
        DisplayDeviceA adapter;
        ActiveDisplay().EnumDevices(nullptr, 0, adapter);
        ScopedDeviceContext dc = CreateDeviceContext("DP-1");
        DeviceRampBlock block;
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint16_t>((i % 256) * 257);
        ActiveDisplay().SetGammaRamp(dc.get(), block);
        ActiveDisplay().GetGammaRamp(dc.get(), block);
    }
    ~WaylandRig() override { SetActiveDisplay(nullptr); }

    QString Problem() const override { return problem_; }
    int Capacity() const override { return 4; }

    void Reset() override
    {
        for (int i = 0; i < Capacity(); ++i) {
            if (attached_[i])
                Detach(i);
        }
        Attach(0);
    }

    void Attach(int monitor) override { Add(monitor, "Rampkeeper Test|Loop Test " + QByteArray::number(monitor)); }

    void Detach(int monitor) override
    {
        Command("remove " + Name(monitor));
        attached_[monitor] = false;
    }

    void SwitchMode(int monitor) override
    {
        current_[monitor] = current_[monitor] == modeA ? modeB : modeA;
        Command("mode " + Name(monitor) + " " + current_[monitor]);
    }

    // A monitor's identity is its make and model with the output's name: two
    // units of one model on two connectors.
    void MakeTwins(int a, int b) override
    {
        for (int monitor : { a, b }) {
            Detach(monitor);
            Add(monitor, "AOC|2475W1");
        }
    }

    // The compositor's make, model and serial (wlroots' output management).
    void MakeUnit(int monitor, const QByteArray& serial) override
    {
        Detach(monitor);
        Add(monitor, "RKT1234|Twin|" + serial);
    }

    // A mode is added by switching to it; the output then goes back.
    void AddMode(int monitor) override
    {
        Command("mode " + Name(monitor) + " 1024 768 49000");
        Command("mode " + Name(monitor) + " " + current_[monitor]);
    }

    // Another monitor on the same connector: the output goes and comes back.
    void SwapMonitor(int monitor) override
    {
        Detach(monitor);
        Add(monitor, "RKS0200|Swapped In");
    }

    void MoveAndSwitchMode(int monitor) override
    {
        Command("move " + Name(monitor) + " " + QByteArray::number(4096 + 1024 * monitor) + " 0");
        SwitchMode(monitor);
    }

    QString Mirror(int, int) override
    {
        return QStringLiteral("a Wayland compositor gives every output a gamma table of its own (the in-memory display "
                              "runs this scenario)");
    }

    bool ReportsChanges() const override { return true; }
    long long RoundTrips() const override
    {
        const auto* wayland = dynamic_cast<const WaylandDisplay*>(&ActiveDisplay());
        return wayland ? static_cast<long long>(wayland->RoundTrips()) : -1;
    }

    void Disturb(int monitor) override
    {
        std::vector<std::uint16_t> table(768);
        for (int i = 0; i < 256; ++i) {
            table[i] = static_cast<std::uint16_t>(i * 128);
            table[256 + i] = static_cast<std::uint16_t>(i * 180);
            table[512 + i] = static_cast<std::uint16_t>(i * 230);
        }
        GammaClient other(compositor_.Socket());
        other.Load(Name(monitor), table); // refused where the program holds the output
    }

    GammaRamp DeviceRamp(int monitor) override
    {
        GammaRamp ramp;
        const std::vector<std::uint16_t> table = compositor_.Table(Name(monitor));
        if (table.size() != 768)
            return ramp; // every output here has gamma size 256
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i)
                ramp[c][i] = table[256 * c + i];
        return ramp;
    }

    QByteArray DeviceName(int monitor) const override { return Name(monitor); }
    int OpenContexts() const override { return -1; }
    long ServerResources() override
    {
        const long count = compositor_.Resources();
        if (count < 0)
            QTest::qFail("the test compositor does not count its resources", __FILE__, __LINE__);
        return count < 0 ? -2 : count;
    }

    QString ProfilesUnpublished() const override
    {
        return QStringLiteral("the Wayland display publishes no profiles (colour is the compositor's)");
    }
    QByteArray MonitorProfile(int) override { return {}; }
    QByteArray ScreenProfile(int) override { return {}; }
    QByteArray ScreenProfileVersion() override { return {}; }
    void ForeignProfile(int, const QByteArray&) override { }
    void MakePrimary(int) override { }

private:
    static QByteArray Name(int monitor) { return "DP-" + QByteArray::number(monitor + 1); }

    void Add(int monitor, const QByteArray& identity)
    {
        Command("add " + Name(monitor) + " 256 " + identity);
        attached_[monitor] = true;
        current_[monitor] = modeA;
    }

    void Command(const QByteArray& line)
    {
        if (!compositor_.Command(line))
            qWarning("test compositor: no answer to \"%s\"", line.constData());
    }

    TestCompositor compositor_;
    QString problem_;
    bool attached_[4] = {};
    const char* current_[4] = { modeA, modeA, modeA, modeA };
};

} // namespace

std::unique_ptr<DisplayRig> MakeRig()
{
    return std::make_unique<WaylandRig>();
}
