// Start, stop, edit and detect a thousand times while the loop polls without
// pause. Under ThreadSanitizer (scripts/stress) any data race fails the run;
// a deadlock trips the watchdog.

#include "support/displayrig.h"
#include "support/loopfixture.h"

#include "display/display.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace loopfixture;

class TestLoopStress : public QObject
{
    Q_OBJECT

private slots:
    void startStopEditWhilePolling();
};

void TestLoopStress::startStopEditWhilePolling()
{
    std::unique_ptr<DisplayRig> rig = MakeRig();
    QVERIFY2(rig->Problem().isEmpty(), qPrintable(rig->Problem()));
    ResetLoopState();
    rig->Reset();
    rig->Attach(1);
    TestLog testLog;
    QVERIFY(testLog.Open());
    AppSettings.pollingPeriod = 0;
    AppSettings.lockLoadedProfiles = true;

    DisplayDeviceA devices[2];
    {
        LiveDisplayList list;
        PollDisplays(list);
        QCOMPARE(list.Count(), 2);
        devices[0] = list.first()->displayDevice;
        devices[1] = list.first()->next->displayDevice;
        AddGlobalMonitor(devices[0], QStringLiteral("LINEAR"));
        Mode* profile = AddGlobalMonitor(devices[1], QString());
        GiveFileRamp(profile, QStringLiteral("/profiles/stress.icc"), ProfileRamp());
    }

    // A hang anywhere (a lost wake-up, a lock-order inversion) ends the
    // process with a message rather than leaving ctest to time out silently.
    std::atomic<int> progress { 0 };
    std::atomic<bool> finished { false };
    std::thread watchdog([&] {
        int last = -1;
        while (!finished) {
            for (int i = 0; i < 600 && !finished; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (finished)
                break;
            if (progress == last) {
                std::fprintf(stderr, "deadlock: no progress for 60 s at iteration %d\n", last);
                std::abort();
            }
            last = progress;
        }
    });

    suppressChangeMessage = true;
    ToggleLoop();
    const QStringList names = { "LINEAR", "RED", "NULL", "", "CYAN" };
    for (int i = 0; i < 1000; ++i) {
        switch (i % 5) {
        case 0: // the Stop and Start commands, with and without the linear load
            AppSettings.loadLinearCurveOnExit = (i / 5) % 2 == 0;
            suppressChangeMessage = true;
            ToggleLoop();
            suppressChangeMessage = true;
            ToggleLoop();
            break;
        case 1: { // an association edit
            LoopEdit edit("Stopping loop...\n", LoopEdit::Timestamped);
            const QString name = names[i % names.size()];
            {
                std::lock_guard<std::mutex> lock(treeLock);
                associationTree.FindMonitor(devices[0])->globalMode->profileName = name;
            }
            if (edit.LoopWasRunning()) {
                LiveDisplayEntry* entry = FindEntry(liveDisplays, devices[0]);
                if (entry)
                    SetEntryProfile(*entry, name);
                edit.SwitchNow(entry);
            }
            break;
        }
        case 2: { // a detection command: changes the tree under treeLock while the loop runs
            std::lock_guard<std::mutex> lock(treeLock);
            DisplayDeviceA extra = devices[0];
            CopyField(extra.DeviceKey, "stress-extra");
            associationTree.AppendMonitor(extra);
            associationTree.SetGlobal(true);
            associationTree.DeleteCurrentMonitor();
            break;
        }
        case 3: // settings the settings window writes while the loop runs
            AppSettings.LUTBitDepth = (i / 5) % 3 == 0 ? 8 : (i / 5) % 3 == 1 ? 10 : 0;
            AppSettings.lockLoadedProfiles = (i / 5) % 2 == 0;
            AppSettings.loadLinearCurveByDefault = (i / 5) % 4 != 0;
            rig->Disturb(1);
            break;
        case 4: // the displays change under the loop, and a bare stop and start
            rig->SwitchMode(i % 2);
            if (StopLoopThread())
                StartLoopThread();
            break;
        }
        progress = i;
        // Let the loop run at least one poll against each state.
        if (LoopThreadRunning())
            QVERIFY(WaitForPolls(1, 60000));
    }
    QVERIFY(LoopThreadRunning());
    QVERIFY(WaitForPolls(2));
    ToggleLoop();
    QVERIFY(!LoopThreadRunning());
    finished = true;
    watchdog.join();

    ClearDisplays(liveDisplays);
    testLog.Close();
    const QByteArray log = testLog.Text();
    QCOMPARE(log.count("Start loop called."), 201);
    QCOMPARE(log.count("Stop loop called."), 201);
    QCOMPARE(log.count("Restarting loop..."), 200);
}

QTEST_GUILESS_MAIN(TestLoopStress)
#include "test_loop_stress.moc"
