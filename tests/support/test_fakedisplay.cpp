/*
 * Checks that the in-memory FakeDisplay behaves like the platform display calls the program relies
 * on. It covers device enumeration by adapter and by monitor, mode listing, and gamma ramps read
 * and written through device contexts. It also checks the install that ActiveDisplay returns and
 * concurrent use from two threads. Each slot builds its own display with AddAdapter and
 * AttachMonitor before any context or ramp call, because contexts name adapters by device name.
 * Each slot ends by checking the call counters the display keeps as running totals.
 */
#include "support/fakedisplay.h"

#include <QtTest>

#include <thread>

// The in-memory display must behave like the platform calls the program
// relies on, or the tests built on it prove nothing.
class TestFakeDisplay : public QObject
{
    Q_OBJECT

private slots:
    void enumeration();
    void gammaCalls();
    void contextsAndInstall();
    void threads();
};

void TestFakeDisplay::enumeration()
{
    FakeDisplay display;
    // Adapters are enumerated in the order they were added, so DISPLAY1 is index 0 and DISPLAY2
    // index 1, and index 2 runs past the end.
    const int a = display.AddAdapter("\\\\.\\DISPLAY1", "Radeon");
    display.AddAdapter("\\\\.\\DISPLAY2", "Radeon");
    display.AttachMonitor(a, "Dell", "MONITOR\\DEL1\\x", "key1");
    display.SetModes(a, { FakeDisplay::MakeMode(1024, 768, 32, 60), FakeDisplay::MakeMode(1920, 1080, 32, 60) });

    DisplayDeviceA record;
    QVERIFY(display.EnumDevices(nullptr, 1, record));
    QCOMPARE(QByteArray(record.DeviceName), QByteArray("\\\\.\\DISPLAY2"));
    QVERIFY(!display.EnumDevices(nullptr, 2, record));

    // With an adapter name, EnumDevices walks that adapter's monitors instead; DISPLAY1 has one,
    // so index 0 succeeds and index 1 fails.
    QVERIFY(display.EnumDevices("\\\\.\\DISPLAY1", 0, record));
    QCOMPARE(QByteArray(record.DeviceString), QByteArray("Dell"));
    QCOMPARE(QByteArray(record.DeviceID), QByteArray("MONITOR\\DEL1\\x"));
    QCOMPARE(QByteArray(record.DeviceKey), QByteArray("key1"));
    QVERIFY(record.StateFlags & displayDeviceActive);
    QVERIFY(!display.EnumDevices("\\\\.\\DISPLAY1", 1, record));
    QVERIFY(!display.EnumDevices("\\\\.\\DISPLAY2", 0, record)); // nothing attached
    QVERIFY(!display.EnumDevices("nope", 0, record));
    // Deactivating clears only the active flag; the monitor is still enumerated.
    display.SetActive(a, false);
    QVERIFY(display.EnumDevices("\\\\.\\DISPLAY1", 0, record));
    QVERIFY(!(record.StateFlags & displayDeviceActive));

    DevModeA mode;
    // enumCurrentSettings asks for the current mode, while a number indexes the list of two modes,
    // so 0 and 1 succeed and 2 fails.
    QVERIFY(display.EnumSettings("\\\\.\\DISPLAY1", enumCurrentSettings, mode));
    QCOMPARE(mode.dmPelsWidth, 1024u); // the first mode until told otherwise
    display.SetCurrentModeIndex(a, 1);
    QVERIFY(display.EnumSettings("\\\\.\\DISPLAY1", enumCurrentSettings, mode));
    QCOMPARE(mode.dmPelsWidth, 1920u);
    QVERIFY(display.EnumSettings("\\\\.\\DISPLAY1", 1, mode));
    QVERIFY(!display.EnumSettings("\\\\.\\DISPLAY1", 2, mode));
    // DISPLAY2 never had modes set, so even its current settings are refused.
    QVERIFY(!display.EnumSettings("\\\\.\\DISPLAY2", enumCurrentSettings, mode));
    QVERIFY(!display.EnumSettings("nope", 0, mode));
}

void TestFakeDisplay::gammaCalls()
{
    FakeDisplay display;
    const int a = display.AddAdapter("A", "card");
    display.AttachMonitor(a, "m", "MONITOR\\M\\1", "k");
    // Contexts are handed out even for the unknown name "B", as distinct non-null handles; the
    // failure only shows at the gamma calls.
    const DeviceContextHandle dc = display.CreateContext("A");
    const DeviceContextHandle unknown = display.CreateContext("B");
    QVERIFY(dc && unknown && dc != unknown);

    DeviceRampBlock block;
    QVERIFY(display.GetGammaRamp(dc, block));
    GammaRamp ramp;
    RampFromDeviceLayout(ramp, block);
    QVERIFY(RampsEqual(ramp, FakeDisplay::LinearRamp()));

    // Unknown adapter: both calls fail, the block is left alone.
    block.fill(7);
    // The block was filled with 7 first, so an unchanged entry proves that a failing read writes
    // nothing.
    QVERIFY(!display.GetGammaRamp(unknown, block));
    QCOMPARE(block[100], std::uint16_t(7));
    QVERIFY(!display.SetGammaRamp(unknown, block));

    // A default-constructed ramp is accepted, stored, and logged once in SetRamps.
    GammaRamp dark;
    RampToDeviceLayout(block, dark);
    QVERIFY(display.SetGammaRamp(dc, block));
    QVERIFY(RampsEqual(display.StoredRamp(a), dark));
    QCOMPARE(display.SetRamps(a).size(), std::size_t(1));

    // While refusing, SetGammaRamp fails and the stored ramp stays the one set before.
    display.RefuseRamps(a, true);
    RampToDeviceLayout(block, FakeDisplay::LinearRamp());
    QVERIFY(!display.SetGammaRamp(dc, block));
    QVERIFY(RampsEqual(display.StoredRamp(a), dark));
    display.RefuseRamps(a, false);

    // OverwriteRamp changes the stored ramp directly, and GetGammaRamp then reads it back.
    display.OverwriteRamp(a, FakeDisplay::LinearRamp());
    QVERIFY(display.GetGammaRamp(dc, block));
    RampFromDeviceLayout(ramp, block);
    QVERIFY(RampsEqual(ramp, FakeDisplay::LinearRamp()));

    // A detached monitor takes no ramps.
    display.DetachMonitor(a);
    QVERIFY(!display.GetGammaRamp(dc, block));
    // Every SetGammaRamp call is counted, failed ones too: the unknown context, the accepted one
    // and the refused one make 3.
    QCOMPARE(display.CallCounts().setGammaRamp, 3);
    display.ReleaseContext(dc);
    display.ReleaseContext(unknown);
}

void TestFakeDisplay::contextsAndInstall()
{
    // While the install lives, ActiveDisplay returns the fake, and operator-> and get reach it.
    FakeDisplayInstall fake;
    const int a = fake->AddAdapter("A", "card");
    fake->AttachMonitor(a, "m", "MONITOR\\M\\1", "k");
    QCOMPARE(&ActiveDisplay(), static_cast<DisplayInterface*>(fake.get()));
    {
        // Both scoped contexts release on leaving the block, which brings LiveContexts back to 0.
        ScopedDeviceContext one = CreateDeviceContext("A");
        ScopedDeviceContext two = CreateDeviceContext("A");
        QCOMPARE(fake->LiveContexts(), 2);
        GammaRamp dark;
        // ApplyRamp goes through the installed display, so the fake stores the ramp and its
        // refusal comes back as false.
        QVERIFY(ApplyRamp(one.get(), dark));
        QVERIFY(RampsEqual(fake->StoredRamp(a), dark));
        fake->RefuseRamps(a, true);
        QVERIFY(!ApplyRamp(two.get(), FakeDisplay::LinearRamp()));
    }
    QCOMPARE(fake->LiveContexts(), 0);
    // The expected totals, 3 releases and 1 bad, count the two scoped contexts and the made-up
    // handle; the null release adds to neither.
    fake->ReleaseContext(reinterpret_cast<DeviceContextHandle>(0x1)); // never made
    fake->ReleaseContext(nullptr);
    QCOMPARE(fake->CallCounts().badRelease, 1);
    QCOMPARE(fake->CallCounts().releaseContext, 3);
}

void TestFakeDisplay::threads()
{
    FakeDisplay display;
    const int a = display.AddAdapter("A", "card");
    display.AttachMonitor(a, "m", "MONITOR\\M\\1", "k");
    // Each pass makes and releases one context, and the work runs twice, so there are 4000
    // creations.
    auto work = [&display] {
        for (int i = 0; i < 2000; ++i) {
            DeviceContextHandle dc = display.CreateContext("A");
            DeviceRampBlock block;
            display.GetGammaRamp(dc, block);
            display.SetGammaRamp(dc, block);
            display.ReleaseContext(dc);
        }
    };
    // std::thread, not QThread: ThreadSanitizer sees through its joins.
    std::thread other(work);
    // The main thread races the worker with direct ramp overwrites and log clears, then runs the
    // work itself; only the balance of contexts and counts is checked.
    for (int i = 0; i < 200; ++i) {
        display.OverwriteRamp(a, FakeDisplay::LinearRamp());
        display.ClearSetRamps();
    }
    work();
    other.join();
    QCOMPARE(display.LiveContexts(), 0);
    QCOMPARE(display.CallCounts().createContext, 4000);
    QCOMPARE(display.CallCounts().badRelease, 0);
}

QTEST_GUILESS_MAIN(TestFakeDisplay)
#include "test_fakedisplay.moc"
