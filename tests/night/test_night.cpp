// The night light's plain parts: the colour of a temperature against GNOME's
// Night Light, the schedule at fixed moments and places, the fade's steps,
// and NightLight.txt.

#include "night/nightcolour.h"
#include "night/nightlight.h"
#include "night/nightschedule.h"
#include "night/sunclock.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"

#include <QBuffer>
#include <QDateTime>
#include <QTest>
#include <QTimeZone>

#include <cmath>

namespace {

std::int64_t At(const char* isoLocal, const QTimeZone& zone)
{
    QDateTime t = QDateTime::fromString(QString::fromLatin1(isoLocal), Qt::ISODate);
    t.setTimeZone(zone);
    return t.toMSecsSinceEpoch();
}

} // namespace

class TestNight : public QObject
{
    Q_OBJECT

private slots:
    void factors_data();
    void factors();
    void multiplyRamp();
    void schedule_data();
    void schedule();
    void fadeSteps();
    void sunTimes();
    void settingsFile();
    void holdAndPause();
};

// clang-format off
void TestNight::factors_data()
{
    QTest::addColumn<int>("kelvin");
    QTest::addColumn<double>("red");
    QTest::addColumn<double>("green");
    QTest::addColumn<double>("blue");
    QTest::addColumn<double>("tolerance");
    // GNOME's Night Light table (gsd-night-light, after Ingo Thies' black
    // body data) at 3000, 4000 and 5000 K; 6500 K is neutral.
    QTest::newRow("3000 K vs GNOME") << 3000 << 1.0 << 0.71976951 << 0.42860152 << 0.03;
    QTest::newRow("4000 K vs GNOME") << 4000 << 1.0 << 0.82854786 << 0.64816570 << 0.03;
    QTest::newRow("5000 K vs GNOME") << 5000 << 1.0 << 0.90198230 << 0.81465502 << 0.03;
    QTest::newRow("6500 K neutral")  << 6500 << 1.0 << 1.0 << 1.0 << 0.01;
    QTest::newRow("6499 K neutral")  << 6499 << 1.0 << 1.0 << 1.0 << 0.01;
    // The far end: red only, a trace of green, no blue.
    QTest::newRow("1000 K")          << 1000 << 1.0 << 0.12 << 0.0 << 0.03;
    QTest::newRow("below range")     << 500  << 1.0 << 0.12 << 0.0 << 0.03;
    QTest::newRow("above range")     << 9000 << 1.0 << 1.0 << 1.0 << 0.0;
}
// clang-format on

void TestNight::factors()
{
    QFETCH(int, kelvin);
    QFETCH(double, red);
    QFETCH(double, green);
    QFETCH(double, blue);
    QFETCH(double, tolerance);
    const NightFactors f = NightLightFactors(kelvin);
    qInfo("%d K: %.3f %.3f %.3f", kelvin, f.red, f.green, f.blue);
    QVERIFY2(std::abs(f.red - red) <= tolerance, qPrintable(QString::number(f.red)));
    QVERIFY2(std::abs(f.green - green) <= tolerance, qPrintable(QString::number(f.green)));
    QVERIFY2(std::abs(f.blue - blue) <= tolerance, qPrintable(QString::number(f.blue)));
    QCOMPARE(std::max({ f.red, f.green, f.blue }), 1.0);
}

void TestNight::multiplyRamp()
{
    const GammaRamp linear = MakeLinearRamp();
    GammaRamp out;
    MultiplyRamp(linear, NightLightFactors(4000), out);
    QCOMPARE(out.red, linear.red);
    QCOMPARE(out.green[255], std::uint16_t(std::lround(65535 * NightLightFactors(4000).green)));
    QCOMPARE(out.blue[0], std::uint16_t(0));
    for (int i = 1; i < 256; ++i)
        QVERIFY(out.blue[i] >= out.blue[i - 1]);
}

// (time, place, settings) -> temperature. Berlin: DST from 2026-03-29 02:00
// to 2026-10-25 03:00. Fades of 30 minutes, 4000 K, 20:00 to 06:00 unless
// the row says otherwise.
void TestNight::schedule_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<QString>("when");
    QTest::addColumn<int>("kelvin");
    QTest::addColumn<QString>("next"); // local, or "" for none ahead

    const int times = NightSchedule::Times, sun = NightSchedule::Sun, always = NightSchedule::Always;
    // clang-format off
    QTest::newRow("day")                << times << 1200 << 360 << 0.0 << 0.0 << "2026-06-10T12:00:00" << 6500 << "2026-06-10T20:00:00";
    QTest::newRow("fade starts")        << times << 1200 << 360 << 0.0 << 0.0 << "2026-06-10T20:00:00" << 6450 << "2026-06-10T20:00:36";
    QTest::newRow("mid fade")           << times << 1200 << 360 << 0.0 << 0.0 << "2026-06-10T20:15:00" << 5200 << "2026-06-10T20:15:36";
    QTest::newRow("last step")          << times << 1200 << 360 << 0.0 << 0.0 << "2026-06-10T20:29:30" << 4000 << "2026-06-11T05:30:00";
    QTest::newRow("across midnight")    << times << 1200 << 360 << 0.0 << 0.0 << "2026-06-11T00:00:00" << 4000 << "2026-06-11T05:30:00";
    QTest::newRow("cooling")            << times << 1200 << 360 << 0.0 << 0.0 << "2026-06-11T05:45:00" << 5300 << "2026-06-11T05:45:36";
    QTest::newRow("morning")            << times << 1200 << 360 << 0.0 << 0.0 << "2026-06-11T06:00:00" << 6500 << "2026-06-11T20:00:00";
    QTest::newRow("night within a day") << times << 60   << 300 << 0.0 << 0.0 << "2026-06-11T03:00:00" << 4000 << "2026-06-11T04:30:00";
    QTest::newRow("empty night")        << times << 600  << 600 << 0.0 << 0.0 << "2026-06-11T10:00:00" << 6500 << "";
    // The night of the spring change is an hour shorter by the clock on the
    // wall: 06:00 comes all the same.
    QTest::newRow("DST spring")         << times << 1200 << 360 << 0.0 << 0.0 << "2026-03-29T03:30:00" << 4000 << "2026-03-29T05:30:00";
    QTest::newRow("DST autumn")         << times << 1200 << 360 << 0.0 << 0.0 << "2026-10-25T02:30:00" << 4000 << "2026-10-25T05:30:00";
    // A start the spring change skips: 02:30 is 03:30.
    QTest::newRow("skipped start")      << times << 150  << 400 << 0.0 << 0.0 << "2026-03-29T01:00:00" << 6500 << "2026-03-29T03:30:00";
    QTest::newRow("always")             << always << 0   << 0   << 0.0 << 0.0 << "2026-06-10T12:00:00" << 4000 << "";
    // Berlin on 10 June: sunset 21:28, sunrise 04:44.
    QTest::newRow("sun, afternoon")     << sun << 0 << 0 << 52.52 << 13.40 << "2026-06-10T15:00:00" << 6500 << "2026-06-10T21:28:00";
    QTest::newRow("sun, midnight")      << sun << 0 << 0 << 52.52 << 13.40 << "2026-06-11T00:00:00" << 4000 << "2026-06-11T04:13:00";
    // Tromsø: the sun does not set in June and does not rise in December.
    QTest::newRow("polar day")          << sun << 0 << 0 << 69.65 << 18.96 << "2026-06-21T00:00:00" << 6500 << "";
    QTest::newRow("polar night")        << sun << 0 << 0 << 69.65 << 18.96 << "2026-12-21T12:00:00" << 4000 << "";
    // clang-format on
}

void TestNight::schedule()
{
    QFETCH(int, kind);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(QString, when);
    QFETCH(int, kelvin);
    QFETCH(QString, next);
    const QTimeZone berlin("Europe/Berlin");
    QVERIFY(berlin.isValid());
    NightSchedule s;
    s.enabled = true;
    s.kind = kind;
    s.fromMinute = from;
    s.toMinute = to;
    s.latitude = latitude;
    s.longitude = longitude;
    const NightReading r = ScheduledTemperature(s, At(when.toLatin1().constData(), berlin), berlin);
    QCOMPARE(r.kelvin, kelvin);
    if (next.isEmpty()) {
        QCOMPARE(r.nextChangeMs, neverMs);
    } else {
        // Sun times to the minute; clock times exactly.
        const std::int64_t expected = At(next.toLatin1().constData(), berlin);
        const std::int64_t slack = kind == NightSchedule::Sun ? 60 * 1000 : 0;
        QVERIFY2(std::llabs(r.nextChangeMs - expected) <= slack,
                 qPrintable(QDateTime::fromMSecsSinceEpoch(r.nextChangeMs, berlin).toString(Qt::ISODate)));
    }
    s.enabled = false;
    QCOMPARE(ScheduledTemperature(s, At(when.toLatin1().constData(), berlin), berlin).kelvin, 6500);
}

// Walking a whole night by the readings' own next-change times: every step
// is at most fadeStepKelvin, the fade into the night and the one out of it
// take FadeStepCount steps each, and nothing changes in between.
void TestNight::fadeSteps()
{
    const QTimeZone zone("Europe/Berlin");
    for (int nightKelvin : { 4000, 1000, 6450, 3333 }) {
        NightSchedule s;
        s.enabled = true;
        s.nightKelvin = nightKelvin;
        std::int64_t t = At("2026-06-10T19:00:00", zone);
        const std::int64_t end = At("2026-06-11T07:00:00", zone);
        int changes = 0, last = 6500;
        std::int64_t lastChange = 0;
        while (t < end) {
            const NightReading r = ScheduledTemperature(s, t, zone);
            QVERIFY(r.nextChangeMs > t);
            if (r.kelvin != last) {
                QVERIFY2(std::abs(r.kelvin - last) <= fadeStepKelvin, qPrintable(QString::number(r.kelvin)));
                ++changes;
                lastChange = t;
                last = r.kelvin;
            }
            // Halfway to the next change nothing differs.
            QCOMPARE(ScheduledTemperature(s, t + (r.nextChangeMs - t) / 2, zone).kelvin, r.kelvin);
            t = r.nextChangeMs;
        }
        QCOMPARE(changes, 2 * FadeStepCount(nightKelvin));
        QCOMPARE(last, 6500);
        QVERIFY(lastChange <= At("2026-06-11T06:00:00", zone));
    }
    QCOMPARE(FadeStepCount(4000), 50);
    QCOMPARE(FadeStepCount(6500), 0);
}

void TestNight::sunTimes()
{
    // Greenwich at the March equinox: the sun culminates near 12:07 UTC at
    // about 90 - 51.48 degrees.
    const std::int64_t noon = QDateTime(QDate(2026, 3, 20), QTime(12, 7), QTimeZone::utc()).toMSecsSinceEpoch();
    QVERIFY(std::abs(SolarElevation(51.48, 0.0, noon) - 38.5) < 0.5);
    QVERIFY(SolarElevation(51.48, 0.0, noon + 12 * 3600 * 1000) < -30);
}

void TestNight::settingsFile()
{
    ResetNightSettingsToDefaults();
    QByteArray text = "nightLight = 1\nnightLightTemperature = 99999\nnightLightFrom = 1300\nbogus = 3\n";
    QBuffer buffer(&text);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    int refused = 0;
    QVERIFY(!ReadNightSettings(buffer, &refused));
    QCOMPARE(refused, 2);
    QCOMPARE(bool(NightSettings.nightLight), true);
    QCOMPARE(int(NightSettings.nightLightTemperature), 4000); // the bad value: the default
    QCOMPARE(int(NightSettings.nightLightFrom), 1300);
    QCOMPARE(int(NightSettings.nightLightFade), 30); // missing: the default
    // Written back whole, in table order.
    QVERIFY(NightSettingsText().startsWith("nightLight = 1\nnightLightSchedule = 1\nnightLightTemperature = 4000\n"));
    ResetNightSettingsToDefaults();
    QCOMPARE(bool(NightSettings.nightLight), false);
    // A file typed by hand, ending in a line end, loads whole.
    QByteArray typed = "nightLight = 1\nnightLightSchedule = 2\nnightLightLatitude = 525200\n";
    QBuffer typedBuffer(&typed);
    typedBuffer.open(QIODevice::ReadOnly | QIODevice::Text);
    QVERIFY(ReadNightSettings(typedBuffer));
    QCOMPARE(int(NightSettings.nightLightLatitude), 525200);
    ResetNightSettingsToDefaults();
}

void TestNight::holdAndPause()
{
    const QTimeZone zone("Europe/Berlin");
    std::int64_t now = At("2026-06-10T23:00:00", zone);
    NightLight& night = NightLight::Instance();
    night.SetClock([&] { return now; }, zone);
    ResetNightSettingsToDefaults();
    NightSettings.nightLight = true;
    night.TakeSettings();
    QVERIFY(night.UpdateDue());
    night.Update();
    QCOMPARE(night.KelvinInForce(), 4000);
    QVERIFY(!night.UpdateDue());

    night.HoldKelvin(2500); // until the night's end
    night.Update();
    QCOMPARE(night.KelvinInForce(), 2500);
    now = At("2026-06-11T06:00:00", zone);
    QVERIFY(night.UpdateDue());
    night.Update();
    QCOMPARE(night.KelvinInForce(), 6500);
    now = At("2026-06-11T21:00:00", zone);
    night.Update();
    QCOMPARE(night.KelvinInForce(), 4000); // the schedule again

    night.PauseUntilTomorrow(true);
    night.Update();
    QCOMPARE(night.KelvinInForce(), 6500);
    now = At("2026-06-12T20:30:00", zone); // the next night
    night.Update();
    QCOMPARE(night.KelvinInForce(), 4000);
    QVERIFY(!night.Paused());

    night.SetEnabled(false);
    night.Update();
    QCOMPARE(night.KelvinInForce(), 6500);
    QCOMPARE(night.NextChangeMs(), neverMs);
    ResetNightSettingsToDefaults();
}

QTEST_GUILESS_MAIN(TestNight)
#include "test_night.moc"
