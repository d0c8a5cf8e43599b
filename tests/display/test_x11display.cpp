// The X11 RandR backend against Xorg with the dummy driver (see
// tests/support/xtest.h): enumeration, monitor identity from EDID, ramps at
// gamma size 256 and 1024, and what happens without an X server.

#include "core/activitylog.h"
#include "display/display.h"
#include "display/x11/x11display.h"
#include "display/x11/xcbreply.h"
#include "live/livedisplays.h"
#include "support/testlog.h"
#include "support/xtest.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// A snapshot of what the display reports for active monitors, one line per
// monitor: what the loop compares between two polls.
QStringList ActiveMonitors(DisplayInterface& display)
{
    // The outer loop walks adapters (nullptr parent) until EnumDevices fails, and the inner loop
    // walks each adapter's monitors. Each active monitor gives one line, for example
    // "DUMMY0|…|…|…|1024x768x32@75/0".
    QStringList lines;
    DisplayDeviceA adapter;
    for (std::uint32_t a = 0; display.EnumDevices(nullptr, a, adapter); ++a) {
        DisplayDeviceA monitor;
        for (std::uint32_t m = 0; display.EnumDevices(adapter.DeviceName, m, monitor); ++m) {
            if (!(monitor.StateFlags & displayDeviceActive))
                continue;
            DevModeA mode;
            // The current mode is asked for by adapter name, because a monitor has no mode of its
            // own.
            display.EnumSettings(adapter.DeviceName, enumCurrentSettings, mode);
            lines << QStringLiteral("%1|%2|%3|%4|%5x%6x%7@%8/%9")
                         .arg(QLatin1String(adapter.DeviceName), QLatin1String(monitor.DeviceID),
                              QLatin1String(monitor.DeviceKey), QLatin1String(monitor.DeviceString))
                         .arg(mode.dmPelsWidth)
                         .arg(mode.dmPelsHeight)
                         .arg(mode.dmBitsPerPel)
                         .arg(mode.dmDisplayFrequency)
                         .arg(mode.dmDisplayFlags);
        }
    }
    return lines;
}

// Polls the displays the way the loop does and tells whether the result
// differs from the last poll, which it then replaces.
bool PollChanged(LiveDisplayList& last)
{
    // A fresh list filled by PollDisplays is compared with the last one and then copied over it.
    // Because of this, a second call with nothing changed returns false, which the tests check.
    LiveDisplayList now;
    PollDisplays(now);
    const bool changed = !SameDisplays(now, last);
    CopyDisplaysFrom(last, now);
    return changed;
}

// Only monitor index 0 is asked for. The result is false when the output has no monitor or the
// name is unknown.
bool MonitorOf(DisplayInterface& display, const char* outputName, DisplayDeviceA& monitor)
{
    DisplayDeviceA adapter;
    display.EnumDevices(nullptr, 0, adapter); // refresh
    return display.EnumDevices(outputName, 0, monitor);
}

// The model part of "MONITOR\<model>\…".
QString ModelOf(const DisplayDeviceA& monitor)
{
    // section(…, 1, 1) takes the second backslash-separated field, so "MONITOR\GSM5B09\{…}" gives
    // "GSM5B09".
    return QString::fromLatin1(monitor.DeviceID).section(QLatin1Char('\\'), 1, 1);
}

// Each channel maps i/255 to that power and scales it to 16 bits, rounded. With exponent 1 this is
// exactly 257*i (65535/255 = 257), and for any positive exponent the ends are 0 and 65535.
GammaRamp CurveRamp(double redExponent, double greenExponent, double blueExponent)
{
    GammaRamp ramp;
    const double exponents[3] = { redExponent, greenExponent, blueExponent };
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i)
            ramp[c][i] = static_cast<std::uint16_t>(std::lround(65535.0 * std::pow(i / 255.0, exponents[c])));
    }
    return ramp;
}

// The gamma table of DUMMY<index>'s CRTC as the server holds it (the dummy
// driver puts DUMMYi on CRTC i).
std::vector<std::uint16_t> ServerRedChannel(const QByteArray& display, int index)
{
    // Uses a connection of its own, so it reads what the server holds rather than anything the
    // display under test keeps. It returns an empty vector if the connection, the resources or the
    // gamma reply fails, or if the index is past the CRTC count.
    std::vector<std::uint16_t> red;
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    if (!xcb_connection_has_error(c)) {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        XcbReply<xcb_randr_get_screen_resources_current_reply_t> res(
            xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
        // Checking the index against num_crtcs keeps the read of the CRTC array in bounds.
        if (res && index < res->num_crtcs) {
            xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res.get())[index];
            XcbReply<xcb_randr_get_crtc_gamma_reply_t> gamma(
                xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, crtc), nullptr));
            if (gamma) {
                const std::uint16_t* r = xcb_randr_get_crtc_gamma_red(gamma.get());
                // The length comes from the reply, so it is the server's own table size and not
                // the 256 entries of a GammaRamp.
                red.assign(r, r + gamma->size);
            }
        }
    }
    xcb_disconnect(c);
    return red;
}

// A property as another client reads it: its type and all its bytes.
struct PropertyRead
{
    xcb_atom_t type = XCB_NONE;
    QByteArray bytes;
};

// An empty outputName reads the property from the root window; any other name reads it as a RandR
// output property of that output.
PropertyRead ReadProperty(const QByteArray& display, const QByteArray& outputName, const char* name)
{
    PropertyRead read;
    XcbConnection c(xcb_connect(display.constData(), nullptr));
    if (xcb_connection_has_error(c.get()))
        return read;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
    // only_if_exists is 0, so the atom is created if it is missing, and reading a name that was
    // never set still gets a reply.
    XcbReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, std::strlen(name), name), nullptr));
    if (!atom)
        return read;
    // Property lengths are counted in 4-byte units, so this asks for up to 16 MiB, well above the
    // largest profile in the tests (1000003 bytes).
    constexpr std::uint32_t units = 4 * 1024 * 1024;
    if (outputName.isEmpty()) {
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c.get(), xcb_get_property(c.get(), 0, root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr));
        if (reply) {
            read.type = reply->type;
            read.bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                    xcb_get_property_value_length(reply.get()));
        }
    } else {
        // The trailing delete and pending arguments are both 0, so the current value is read and
        // left in place.
        XcbReply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
            c.get(),
            xcb_randr_get_output_property(c.get(), OutputId(c.get(), outputName), atom->atom, XCB_GET_PROPERTY_TYPE_ANY,
                                          0, units, 0, 0),
            nullptr));
        if (reply) {
            read.type = reply->type;
            read.bytes = QByteArray(reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get())),
                                    xcb_randr_get_output_property_data_length(reply.get()));
        }
    }
    return read;
}

// The names of the server's RandR providers, asked over a connection of the
// test's own.
QByteArrayList ServerProviders(const QByteArray& display)
{
    // Returns each provider's name; the list is empty when the connection fails or the server
    // lists no providers.
    QByteArrayList names;
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    if (!xcb_connection_has_error(c)) {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        XcbReply<xcb_randr_get_providers_reply_t> providers(
            xcb_randr_get_providers_reply(c, xcb_randr_get_providers(c, root), nullptr));
        for (int i = 0; providers && i < xcb_randr_get_providers_providers_length(providers.get()); ++i) {
            XcbReply<xcb_randr_get_provider_info_reply_t> info(xcb_randr_get_provider_info_reply(
                c, xcb_randr_get_provider_info(c, xcb_randr_get_providers_providers(providers.get())[i], 0), nullptr));
            if (info)
                names << QByteArray(xcb_randr_get_provider_info_name(info.get()),
                                    xcb_randr_get_provider_info_name_length(info.get()));
        }
    }
    xcb_disconnect(c);
    return names;
}

} // namespace

// initTestCase starts one server at depth 24 and one at depth 30 and makes an X11Display on the
// depth-24 server the active display. init resets that server's outputs before each test except
// the pure-function ones. Tests that need the depth-30 server swap the active display and put it
// back themselves.
class TestX11Display : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void modeRefresh_data();
    void modeRefresh();
    void outputDescription_data();
    void outputDescription();
    void resampleKeepsEnds();

    void listsOutputsWithIdentitiesAndModes();
    void modesAreGroupedBySize();
    void interlacedModeIsFlagged();
    void identityFollowsTheMonitor();
    void changesShowInEnumeration();
    void appliedRampReadsBack_data();
    void appliedRampReadsBack();
    void outsideGammaChangeIsSeen_data();
    void outsideGammaChangeIsSeen();
    void gammaFailsWithoutActiveCrtc();
    void unchangedDisplayFetchesOnlyGamma();
    void twoThreadsAtOnce();
    void profileReadsBackWhole_data();
    void profileReadsBackWhole();
    void noServerMeansNoAdaptersAndOneLogLine();

private:
    // Display names returned by XTestDisplay; they stay empty if a server failed to start.
    QByteArray display24;
    QByteArray display30;
    // Kept raw so the tests can call X11Display methods that DisplayInterface does not have.
    X11Display* x11 = nullptr; // owned by the active display slot
    // Opened in initTestCase; noServerMeansNoAdaptersAndOneLogLine reads only what was written
    // after its own start.
    TestLog testLog;
};

void TestX11Display::initTestCase()
{
    QString error;
    display24 = XTestDisplay(24, &error);
    QVERIFY2(!display24.isEmpty(), qPrintable(error));
    display30 = XTestDisplay(30, &error);
    QVERIFY2(!display30.isEmpty(), qPrintable(error));
    // The pointer is taken before the move, because the move leaves the unique_ptr empty.
    auto display = std::make_unique<X11Display>(display24);
    x11 = display.get();
    SetActiveDisplay(std::move(display));
    QVERIFY(testLog.Open());
}

void TestX11Display::init()
{
    // modeRefresh and resampleKeepsEnds test pure functions, so they skip the server reset.
    if (QByteArray(QTest::currentTestFunction()).startsWith("modeRefresh")
        || QByteArray(QTest::currentTestFunction()).startsWith("resample"))
        return;
    QString error;
    QVERIFY2(ResetOutputs(display24, &error), qPrintable(error));
}

void TestX11Display::cleanupTestCase()
{
    // Guarded because the name is empty if the server never started.
    if (!display24.isEmpty())
        ResetOutputs(display24);
    testLog.Close();
}

void TestX11Display::modeRefresh_data()
{
    QTest::addColumn<int>("dotClock");
    QTest::addColumn<int>("hTotal");
    QTest::addColumn<int>("vTotal");
    QTest::addColumn<bool>("interlace");
    QTest::addColumn<bool>("doubleScan");
    QTest::addColumn<int>("hz");
    // The refresh rate is dotClock / (hTotal * vTotal), rounded: 173000000 / (2576 * 1120) ≈
    // 59.96, which gives 60.
    QTest::newRow("1920x1080 59.96") << 173000000 << 2576 << 1120 << false << false << 60;
    QTest::newRow("1080p60") << 148500000 << 2200 << 1125 << false << false << 60;
    // Interlaced: 74250000 / (2200 * 1125) = 30 frames, doubled to 60 fields.
    QTest::newRow("1080i interlace") << 74250000 << 2200 << 1125 << true << false << 60;
    // Double scan: 12588000 / (400 * 262) ≈ 120.1, halved and rounded to 60.
    QTest::newRow("320x240 double scan") << 12588000 << 400 << 262 << false << true << 60;
    QTest::newRow("800x600 56.25") << 36000000 << 1024 << 625 << false << false << 56;
    // A zero total gives 0 Hz instead of a division by zero.
    QTest::newRow("zero total") << 36000000 << 0 << 625 << false << false << 0;
}

void TestX11Display::modeRefresh()
{
    QFETCH(int, dotClock);
    QFETCH(int, hTotal);
    QFETCH(int, vTotal);
    QFETCH(bool, interlace);
    QFETCH(bool, doubleScan);
    QFETCH(int, hz);
    QCOMPARE(int(ModeRefreshHz(dotClock, hTotal, vTotal, interlace, doubleScan)), hz);
}

void TestX11Display::outputDescription_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("provider");
    QTest::addColumn<QByteArray>("text");
    // The text is "<output> on <provider>", falls back to "X RandR output <output>" without a
    // provider, and is "X RandR output" alone without a name.
    QTest::newRow("connector and driver") << QByteArray("DP-1") << QByteArray("amdgpu") << QByteArray("DP-1 on amdgpu");
    QTest::newRow("no provider") << QByteArray("HDMI-A-1") << QByteArray() << QByteArray("X RandR output HDMI-A-1");
    QTest::newRow("no name") << QByteArray() << QByteArray("modesetting") << QByteArray("X RandR output");
    // One line in Tree.txt, whatever the server sends.
    QTest::newRow("line break in the provider")
        << QByteArray("DP-2") << QByteArray("evil\ndriver\r") << QByteArray("DP-2 on evil?driver?");
}

void TestX11Display::outputDescription()
{
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, provider);
    QFETCH(QByteArray, text);
    QCOMPARE(QByteArray::fromStdString(OutputDescription(output.toStdString(), provider.toStdString())), text);
}

void TestX11Display::resampleKeepsEnds()
{
    // Only the red channel, with exponent 2.2, is resampled; the other exponents just fill the
    // ramp.
    const GammaRamp ramp = CurveRamp(2.2, 1.0, 0.45);
    std::vector<std::uint16_t> wide(1024);
    // Stretches 256 entries to 1024. The ends must match exactly and the result must not decrease,
    // and shrinking it back must land within 8 of each original entry.
    ResampleChannel(ramp.red.data(), 256, wide.data(), 1024);
    QCOMPARE(wide.front(), ramp.red.front());
    QCOMPARE(wide.back(), ramp.red.back());
    QVERIFY(std::is_sorted(wide.begin(), wide.end()));
    GammaRamp::Channel back;
    ResampleChannel(wide.data(), 1024, back.data(), 256);
    for (int i = 0; i < 256; ++i)
        QVERIFY2(std::abs(back[i] - ramp.red[i]) <= 8, qPrintable(QString::number(i)));
}

void TestX11Display::listsOutputsWithIdentitiesAndModes()
{
    QString error;
    // DUMMY1 and DUMMY2 are switched on next to DUMMY0 from the reset; only DUMMY1 gets an EDID.
    QVERIFY2(AttachOutput(display24, 1, QStringLiteral("1024x768"), &error), qPrintable(error));
    QVERIFY2(AttachOutput(display24, 2, QStringLiteral("800x600"), &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY1"),
                           BuildEdid("GSM", 0x5B09, 0, "LG ULTRAWIDE", "105NTAB12345"), &error),
             qPrintable(error));

    // Every output is an adapter, in the server's order.
    DisplayDeviceA adapter;
    std::uint32_t count = 0;
    // Stops at the first failure, so count is the number of adapters, all named DUMMY<index> in
    // order.
    for (; x11->EnumDevices(nullptr, count, adapter); ++count)
        QCOMPARE(QByteArray(adapter.DeviceName), QByteArray("DUMMY") + QByteArray::number(count));
    // All 16 outputs are listed as adapters, active or not.
    QCOMPARE(count, 16u);
    QVERIFY(x11->EnumDevices(nullptr, 1, adapter));
    QVERIFY(adapter.StateFlags & displayDeviceActive);
    // The window's second line: the connector, and the driver where the
    // server names one (the dummy driver offers no RandR provider).
    const QByteArrayList providers = ServerProviders(display24);
    QCOMPARE(QByteArray(adapter.DeviceString),
             providers.size() == 1 ? "DUMMY1 on " + providers[0] : QByteArray("X RandR output DUMMY1"));

    DisplayDeviceA monitor;
    QVERIFY(MonitorOf(*x11, "DUMMY1", monitor));
    QCOMPARE(ModelOf(monitor), QStringLiteral("GSM5B09"));
    // Checked with startsWith because the ID continues after the class GUID.
    QVERIFY(QByteArray(monitor.DeviceID).startsWith("MONITOR\\GSM5B09\\{4D36E96E-E325-11CE-BFC1-08002BE10318}"));
    QCOMPARE(QByteArray(monitor.DeviceString), QByteArray("LG ULTRAWIDE"));
    // The EDID's serial string becomes the device key.
    QCOMPARE(QByteArray(monitor.DeviceKey), QByteArray("105NTAB12345"));
    QVERIFY(monitor.StateFlags & displayDeviceActive);
    // Each output has at most one monitor, so index 1 fails.
    QVERIFY(!x11->EnumDevices("DUMMY1", 1, monitor));

    // Without an EDID the output's name keeps the identity stable.
    QVERIFY(MonitorOf(*x11, "DUMMY2", monitor));
    // Without an EDID the model is "Default_Monitor" and the key falls back to the output's name.
    QCOMPARE(ModelOf(monitor), QStringLiteral("Default_Monitor"));
    QCOMPARE(QByteArray(monitor.DeviceKey), QByteArray("DUMMY2"));

    DevModeA mode;
    QVERIFY(x11->EnumSettings("DUMMY2", enumCurrentSettings, mode));
    QCOMPARE(mode.dmPelsWidth, 800u);
    QCOMPARE(mode.dmPelsHeight, 600u);
    // 32 bits per pixel are reported on the depth-24 server.
    QCOMPARE(mode.dmBitsPerPel, 32u);
    QCOMPARE(mode.dmDisplayFlags, 0u);
    QVERIFY(x11->EnumSettings("DUMMY1", enumCurrentSettings, mode));
    QCOMPARE(mode.dmPelsWidth, 1024u);

    // Switched off: still connected (a monitor), no longer active.
    QVERIFY2(DetachOutput(display24, 2, &error), qPrintable(error));
    QVERIFY(MonitorOf(*x11, "DUMMY2", monitor));
    QVERIFY(!(monitor.StateFlags & displayDeviceActive));
    // An inactive output has no current mode.
    QVERIFY(!x11->EnumSettings("DUMMY2", enumCurrentSettings, mode));

    // A disconnected output has no monitor.
    QVERIFY(!MonitorOf(*x11, "DUMMY9", monitor));
    QVERIFY(!x11->EnumDevices("NOSUCHOUTPUT", 0, monitor));
}

void TestX11Display::modesAreGroupedBySize()
{
    DisplayDeviceA adapter;
    // Enumerates the adapters first, as MonitorOf does, before the modes are read.
    QVERIFY(x11->EnumDevices(nullptr, 0, adapter));
    QList<DevModeA> modes;
    DevModeA mode;
    // Reads mode indices until EnumSettings fails.
    for (std::uint32_t i = 0; x11->EnumSettings("DUMMY0", i, mode); ++i)
        modes << mode;
    QVERIFY(modes.size() > 10);
    QSet<QString> seenSizes;
    QSet<QString> seenModes;
    QString previousSize;
    bool has1024at60 = false;
    for (const DevModeA& m : modes) {
        const QString size = QStringLiteral("%1x%2").arg(m.dmPelsWidth).arg(m.dmPelsHeight);
        // Each size must form one group: a size seen again after a different size fails the check.
        if (size != previousSize) {
            QVERIFY2(!seenSizes.contains(size), qPrintable(size + " appears in two groups"));
            seenSizes << size;
            previousSize = size;
        }
        // The key holds the refresh rate and the flags, so an interlaced and a progressive mode of
        // the same size and rate count as different modes.
        const QString key = size + QStringLiteral("@%1/%2").arg(m.dmDisplayFrequency).arg(m.dmDisplayFlags);
        QVERIFY2(!seenModes.contains(key), qPrintable(key + " twice"));
        seenModes << key;
        QCOMPARE(m.dmBitsPerPel, 32u);
        QVERIFY(m.dmDisplayFrequency > 0);
        has1024at60 = has1024at60 || key == QStringLiteral("1024x768@60/0");
    }
    QVERIFY(has1024at60);
    // The dummy's 1920x1080 mode runs at 59.96 Hz: whole Hz, rounded.
    QVERIFY(seenModes.contains(QStringLiteral("1920x1080@60/0")));
    QVERIFY(seenModes.contains(QStringLiteral("800x600@56/0")));

    // The same order every time.
    QList<DevModeA> again;
    for (std::uint32_t i = 0; x11->EnumSettings("DUMMY0", i, mode); ++i)
        again << mode;
    QCOMPARE(again.size(), modes.size());
    // Every entry of the second listing must be byte-for-byte the same as the first.
    for (int i = 0; i < modes.size(); ++i)
        QVERIFY(std::memcmp(&again[i], &modes[i], sizeof(DevModeA)) == 0);
}

void TestX11Display::interlacedModeIsFlagged()
{
    QString error;
    // Already there when the binary runs twice on one server: fine.
    RunXrandr(display24,
              { "--newmode", "1920x1080i", "74.25", "1920", "2008", "2052", "2200", "1080", "1084", "1094", "1125",
                "interlace", "+hsync", "+vsync" });
    QVERIFY2(AttachOutput(display24, 1, QStringLiteral("1920x1080i"), &error), qPrintable(error));
    DisplayDeviceA adapter;
    QVERIFY(x11->EnumDevices(nullptr, 0, adapter));
    DevModeA mode;
    QVERIFY(x11->EnumSettings("DUMMY1", enumCurrentSettings, mode));
    QCOMPARE(mode.dmPelsWidth, 1920u);
    QCOMPARE(mode.dmPelsHeight, 1080u);
    // The interlaced flag shows as 2 in the "60/2" entry below.
    QCOMPARE(mode.dmDisplayFlags, displayFlagInterlaced);
    QCOMPARE(mode.dmDisplayFrequency, 60u);

    // Listed next to the progressive 1080 mode of the same size and rate.
    QStringList at1080;
    for (std::uint32_t i = 0; x11->EnumSettings("DUMMY1", i, mode); ++i) {
        if (mode.dmPelsWidth == 1920 && mode.dmPelsHeight == 1080)
            at1080 << QStringLiteral("%1/%2").arg(mode.dmDisplayFrequency).arg(mode.dmDisplayFlags);
    }
    // The progressive mode comes first, then the interlaced one at the same rate.
    QCOMPARE(at1080, QStringList({ "60/0", "60/2" }));
}

void TestX11Display::identityFollowsTheMonitor()
{
    QString error;
    // No serial string is given, so the numeric serial 4242 becomes the key, as the check below
    // shows.
    const QByteArray edid = BuildEdid("DEL", 0xA0C4, 4242, "DELL U2720Q");
    QVERIFY2(AttachOutput(display24, 1, QStringLiteral("1024x768"), &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY1"), edid, &error), qPrintable(error));
    DisplayDeviceA before;
    QVERIFY(MonitorOf(*x11, "DUMMY1", before));
    QCOMPARE(QByteArray(before.DeviceKey), QByteArray("4242"));

    // A mode change leaves the identity alone.
    QVERIFY2(RunXrandr(display24, { "--output", "DUMMY1", "--mode", "800x600" }, &error), qPrintable(error));
    DisplayDeviceA afterMode;
    QVERIFY(MonitorOf(*x11, "DUMMY1", afterMode));
    // After the mode change, every byte of the monitor record is equal.
    QVERIFY(std::memcmp(&before, &afterMode, sizeof before) == 0);

    // The monitor moves to DUMMY3: the identity moves with it.
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY1"), QByteArray(), &error), qPrintable(error));
    QVERIFY2(AttachOutput(display24, 3, QStringLiteral("1024x768"), &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY3"), edid, &error), qPrintable(error));
    DisplayDeviceA moved;
    QVERIFY(MonitorOf(*x11, "DUMMY3", moved));
    QCOMPARE(QByteArray(moved.DeviceID), QByteArray(before.DeviceID));
    QCOMPARE(QByteArray(moved.DeviceKey), QByteArray(before.DeviceKey));
    QCOMPARE(QByteArray(moved.DeviceString), QByteArray(before.DeviceString));

    // Two monitors of one model without serials differ by their outputs.
    const QByteArray noSerial = BuildEdid("GSM", 0x5B09, 0, "LG");
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY1"), noSerial, &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY3"), noSerial, &error), qPrintable(error));
    DisplayDeviceA first;
    DisplayDeviceA second;
    QVERIFY(MonitorOf(*x11, "DUMMY1", first));
    // MonitorOf has just enumerated the adapters, so DUMMY3 is read directly.
    QVERIFY(x11->EnumDevices("DUMMY3", 0, second));
    QCOMPARE(QByteArray(first.DeviceID), QByteArray(second.DeviceID));
    QVERIFY(QByteArray(first.DeviceKey) != QByteArray(second.DeviceKey));
}

void TestX11Display::changesShowInEnumeration()
{
    QString error;
    QVERIFY2(AttachOutput(display24, 1, QStringLiteral("1024x768"), &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY0"), BuildEdid("AAA", 1, 11), &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY1"), BuildEdid("BBB", 2, 22), &error), qPrintable(error));
    LiveDisplayList last;
    // The first poll against an empty list always reports a change; it finds DUMMY0 and DUMMY1
    // active.
    QVERIFY(PollChanged(last));
    QCOMPARE(last.Count(), 2);
    QVERIFY(!PollChanged(last)); // nothing changed, nothing reported
    // ActiveMonitors reads the display directly rather than through PollDisplays; two calls in a
    // row must agree.
    const QStringList start = ActiveMonitors(*x11);
    QCOMPARE(start.size(), 2);
    QCOMPARE(ActiveMonitors(*x11), start);

    // Swapped EDIDs: the same outputs, other monitors on them.
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY0"), BuildEdid("BBB", 2, 22), &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(display24, QStringLiteral("DUMMY1"), BuildEdid("AAA", 1, 11), &error), qPrintable(error));
    QVERIFY(PollChanged(last));
    QVERIFY(!PollChanged(last));
    const QStringList swapped = ActiveMonitors(*x11);
    QVERIFY(swapped != start);
    QCOMPARE(swapped.size(), 2);

    // A mode change.
    QVERIFY2(RunXrandr(display24, { "--output", "DUMMY1", "--mode", "800x600" }, &error), qPrintable(error));
    QVERIFY(PollChanged(last));
    const QStringList otherMode = ActiveMonitors(*x11);
    QVERIFY(otherMode != swapped);
    QCOMPARE(otherMode.size(), 2);

    // A refresh change alone.
    QVERIFY2(RunXrandr(display24, { "--output", "DUMMY0", "--mode", "1024x768", "--rate", "75" }, &error),
             qPrintable(error));
    QVERIFY(PollChanged(last));
    QVERIFY(!PollChanged(last));
    const QStringList otherRate = ActiveMonitors(*x11);
    QVERIFY(otherRate != otherMode);
    QVERIFY(otherRate.first().endsWith(QStringLiteral("1024x768x32@75/0")));

    // Attaching and detaching.
    QVERIFY2(AttachOutput(display24, 5, QStringLiteral("640x480"), &error), qPrintable(error));
    QVERIFY(PollChanged(last));
    QCOMPARE(last.Count(), 3);
    const QStringList attached = ActiveMonitors(*x11);
    QCOMPARE(attached.size(), 3);
    QVERIFY2(DetachOutput(display24, 1, &error), qPrintable(error));
    QVERIFY(PollChanged(last));
    QCOMPARE(last.Count(), 2);
    QVERIFY(!PollChanged(last));
    const QStringList detached = ActiveMonitors(*x11);
    QCOMPARE(detached.size(), 2);
    QVERIFY(detached.last().startsWith(QStringLiteral("DUMMY5|")));
    QCOMPARE(ActiveMonitors(*x11), detached);
}

void TestX11Display::appliedRampReadsBack_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("gammaSize");
    QTest::newRow("depth 24") << 24 << 256;
    QTest::newRow("depth 30") << 30 << 1024;
}

void TestX11Display::appliedRampReadsBack()
{
    QFETCH(int, depth);
    QFETCH(int, gammaSize);
    // The depth-30 server's CRTCs hold 1024 gamma entries, the depth-24 server's 256.
    const QByteArray name = depth == 30 ? display30 : display24;
    // SetActiveDisplay hands back the display it replaces. The scope guard restores it even when a
    // failed QVERIFY returns early, so later tests still use the depth-24 display.
    std::unique_ptr<DisplayInterface> previous = SetActiveDisplay(std::make_unique<X11Display>(name));
    const auto restore = qScopeGuard([&] { SetActiveDisplay(std::move(previous)); });

    // The context is made through the active display, which is now the one just installed.
    ScopedDeviceContext dc = CreateDeviceContext("DUMMY0");
    QVERIFY(dc.get());
    // Fills BuiltInCurves before its tint table and linear ramp are used.
    BuildBuiltInCurves();
    const GammaRamp curve = CurveRamp(2.2, 1.8, 0.45);
    const GammaRamp* targets[] = { &curve, &BuiltInCurves.tintTable[5].ramp, &BuiltInCurves.linearRamp };
    for (const GammaRamp* target : targets) {
        QVERIFY(ApplyRamp(dc.get(), *target));
        GammaRamp read;
        QVERIFY(ReadDeviceRamp(dc.get(), read));
        // Every target must read back equal, on the 1024-entry server too, where the ramp is
        // stretched to the server's size.
        QVERIFY(RampsEqual(read, *target));
    }

    // The server holds a table of its own size, the ramp stretched over it.
    QVERIFY(ApplyRamp(dc.get(), curve));
    // A poll and the lock check's read take one round trip together: the
    // gamma comes with the enumeration.
    auto* x = dynamic_cast<X11Display*>(&ActiveDisplay());
    QVERIFY(x);
    // RoundTrips counts server exchanges: the enumeration brings the gamma with it, so enumerating
    // and then reading costs one exchange in all.
    const std::uint64_t tripsBefore = x->RoundTrips();
    QCOMPARE(ActiveMonitors(*x).size(), 1);
    GammaRamp afterPoll;
    QVERIFY(ReadDeviceRamp(dc.get(), afterPoll));
    QVERIFY(RampsEqual(afterPoll, curve));
    QCOMPARE(x->RoundTrips() - tripsBefore, std::uint64_t(1));
    // Read through a connection of the test's own, so this is the table as the server holds it.
    const std::vector<std::uint16_t> red = ServerRedChannel(name, 0);
    QCOMPARE(int(red.size()), gammaSize);
    QCOMPARE(red.front(), curve.red.front());
    QCOMPARE(red.back(), curve.red.back());
    // The middle entries are compared after dividing by 256, because the server's table may hold
    // stretched values between the ramp's entries.
    QCOMPARE(red[red.size() / 2 - 1] / 256, curve.red[127] / 256);
}

void TestX11Display::outsideGammaChangeIsSeen_data()
{
    // Reuses the rows, so this test also runs on both the depth-24 and the depth-30 server.
    appliedRampReadsBack_data();
}

void TestX11Display::outsideGammaChangeIsSeen()
{
    QFETCH(int, depth);
    const QByteArray name = depth == 30 ? display30 : display24;
    std::unique_ptr<DisplayInterface> previous = SetActiveDisplay(std::make_unique<X11Display>(name));
    const auto restore = qScopeGuard([&] { SetActiveDisplay(std::move(previous)); });

    ScopedDeviceContext dc = CreateDeviceContext("DUMMY0");
    BuildBuiltInCurves();
    QVERIFY(ApplyRamp(dc.get(), BuiltInCurves.linearRamp));
    QString error;
    // Another client changes the CRTC's gamma behind the display's back.
    QVERIFY2(RunXrandr(name, { "--output", "DUMMY0", "--gamma", "0.5:1:2" }, &error), qPrintable(error));
    GammaRamp read;
    QVERIFY(ReadDeviceRamp(dc.get(), read));
    QVERIFY(!RampsEqual(read, BuiltInCurves.linearRamp));
    // xrandr's --gamma g sets (i / (n - 1)) ^ (1 / g).
    const auto near = [](int actual, double expected) { return std::abs(actual - expected) <= 0.01 * 65535; };
    // Gamma 0.5 for red gives exponent 2, 1 for green gives a straight line, and 2 for blue gives
    // exponent 0.5; the tolerance is 1% of 65535, about 655.
    QVERIFY2(near(read.red[128], 65535 * std::pow(128 / 255.0, 2.0)), qPrintable(QString::number(read.red[128])));
    QVERIFY2(near(read.green[128], 65535 * (128 / 255.0)), qPrintable(QString::number(read.green[128])));
    QVERIFY2(near(read.blue[128], 65535 * std::pow(128 / 255.0, 0.5)), qPrintable(QString::number(read.blue[128])));
    QCOMPARE(int(read.red[255]), 65535);

    // And the next load puts ours back.
    QVERIFY(ApplyRamp(dc.get(), BuiltInCurves.linearRamp));
    QVERIFY(ReadDeviceRamp(dc.get(), read));
    QVERIFY(RampsEqual(read, BuiltInCurves.linearRamp));
}

void TestX11Display::gammaFailsWithoutActiveCrtc()
{
    QString error;
    // DUMMY4 must be active for its context to find a CRTC.
    QVERIFY2(AttachOutput(display24, 4, QStringLiteral("1024x768"), &error), qPrintable(error));
    ScopedDeviceContext dc = CreateDeviceContext("DUMMY4");
    QVERIFY(dc.get());
    BuildBuiltInCurves();
    QVERIFY(ApplyRamp(dc.get(), BuiltInCurves.tintTable[0].ramp));
    // Each active output drives a gamma table of its own (as last enumerated).
    DisplayDeviceA adapter;
    QVERIFY(x11->EnumDevices(nullptr, 0, adapter));
    ScopedDeviceContext dc0 = CreateDeviceContext("DUMMY0");
    // Each table id is non-zero, and DUMMY4 and DUMMY0 have different ones.
    QVERIFY(x11->GammaTableOf(dc.get()) != 0);
    QVERIFY(x11->GammaTableOf(dc0.get()) != 0);
    QVERIFY(x11->GammaTableOf(dc.get()) != x11->GammaTableOf(dc0.get()));

    // Switched off under the context: the calls fail, the read leaves a
    // pattern no real ramp has, and the output drives no table.
    QVERIFY2(DetachOutput(display24, 4, &error), qPrintable(error));
    // Enumerates again so that the display sees the detach.
    QVERIFY(x11->EnumDevices(nullptr, 0, adapter));
    QCOMPARE(x11->GammaTableOf(dc.get()), std::uintptr_t(0));
    // Filled with the linear ramp beforehand, so that a change proves the failed read wrote
    // something.
    GammaRamp read = BuiltInCurves.linearRamp;
    QVERIFY(!ReadDeviceRamp(dc.get(), read));
    QVERIFY(!RampsEqual(read, BuiltInCurves.linearRamp));
    QVERIFY(read.red[0] > read.red[1]);
    QVERIFY(!ApplyRamp(dc.get(), BuiltInCurves.linearRamp));

    // Switched on again: the same context finds the CRTC.
    QVERIFY2(AttachOutput(display24, 4, QStringLiteral("800x600"), &error), qPrintable(error));
    QVERIFY(ApplyRamp(dc.get(), BuiltInCurves.linearRamp));

    // An output that does not exist gives no context.
    QVERIFY(!x11->CreateContext("DUMMY99"));
    // A null context makes the read fail.
    QVERIFY(!ReadDeviceRamp(nullptr, read));
}

// A thread that watches gets its lock check's gamma in one round trip while
// the configuration stands, and is sent back to enumerate after a change.
// The check without the gamma gives the same answers at no round trip.
void TestX11Display::unchangedDisplayFetchesOnlyGamma()
{
    QVERIFY(!x11->FetchGammaIfUnchanged()); // no watch on this thread
    std::unique_ptr<DisplayWatch> watch = x11->Watch();
    QVERIFY(watch);
    // The watch offers a non-negative descriptor to wait on.
    QVERIFY(watch->Descriptor() >= 0);
    // Drains whatever the watch had pending, so later calls see only new changes.
    watch->TakeChanges();
    QVERIFY(!x11->FetchGammaIfUnchanged()); // nothing enumerated yet
    QVERIFY(!x11->ConfigurationUnchanged());
    // The first enumeration records the configuration that the later checks compare against.
    QCOMPARE(ActiveMonitors(*x11).size(), 1);
    ScopedDeviceContext dc = CreateDeviceContext("DUMMY0");
    GammaRamp before;
    QVERIFY(ReadDeviceRamp(dc.get(), before));

    // Another program's ramp shows in the fetched tables; the read costs no
    // round trip of its own.
    QString error;
    QVERIFY2(RunXrandr(display24, { "--output", "DUMMY0", "--gamma", "0.5:1:2" }, &error), qPrintable(error));
    std::uint64_t trips = x11->RoundTrips();
    QVERIFY(x11->FetchGammaIfUnchanged());
    GammaRamp after;
    QVERIFY(ReadDeviceRamp(dc.get(), after));
    QCOMPARE(x11->RoundTrips() - trips, std::uint64_t(1));
    QVERIFY(!RampsEqual(after, before));
    trips = x11->RoundTrips();
    // The check without the gamma needs no exchange at all, as the next line shows.
    QVERIFY(x11->ConfigurationUnchanged());
    QCOMPARE(x11->RoundTrips(), trips);

    QVERIFY2(AttachOutput(display24, 1, QStringLiteral("1024x768"), &error), qPrintable(error));
    bool changed = false;
    // QTRY_VERIFY retries until the watch reports the attach. The || keeps a true from an earlier
    // try, so a later empty TakeChanges cannot undo it.
    QTRY_VERIFY((changed = changed || watch->TakeChanges()));
    QVERIFY(!x11->ConfigurationUnchanged());
    // After the change, fetching refuses until the outputs are enumerated again.
    QVERIFY(!x11->FetchGammaIfUnchanged());
    QCOMPARE(ActiveMonitors(*x11).size(), 2);
    trips = x11->RoundTrips();
    // Once enumerated again, fetching costs one exchange, as before the change.
    QVERIFY(x11->FetchGammaIfUnchanged());
    QCOMPARE(x11->RoundTrips() - trips, std::uint64_t(1));
}

void TestX11Display::twoThreadsAtOnce()
{
    QString error;
    QVERIFY2(AttachOutput(display24, 1, QStringLiteral("1024x768"), &error), qPrintable(error));
    const QStringList expected = ActiveMonitors(*x11);
    // Atomic because both threads add to it.
    std::atomic<int> failures { 0 };
    // Each of the 40 rounds enumerates, opens a context on DUMMY1 or DUMMY0 in turn, reads its
    // gamma and releases it; any wrong listing or failed call counts as a failure.
    const auto work = [&] {
        for (int i = 0; i < 40; ++i) {
            if (ActiveMonitors(*x11) != expected)
                ++failures;
            DeviceContextHandle dc = x11->CreateContext(i % 2 ? "DUMMY0" : "DUMMY1");
            DeviceRampBlock block;
            if (!dc || !x11->GetGammaRamp(dc, block))
                ++failures;
            x11->ReleaseContext(dc);
        }
    };
    // The same work runs on a second thread and on this one at once.
    std::thread loop(work);
    work();
    loop.join();
    QCOMPARE(failures.load(), 0);
}

void TestX11Display::profileReadsBackWhole_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("requestLimit"); // bytes; 0: the server's own
    QTest::newRow("one request") << 300000 << 0;
    // As on a server without big requests (256 KiB a request), and in parts
    // of a size that does not divide the profile.
    QTest::newRow("in parts") << 1000003 << 65536;
    // 1001 bytes in 36-byte requests, a limit that does not divide the size.
    QTest::newRow("parts of 4 bytes") << 1001 << 36;
}

// A profile put on an output and on the root window reads back whole for
// another client, as the type programs look for; the place is then known
// for what it holds, and withdrawing it leaves nothing behind, the version
// included. The watch takes none of it for a display change.
void TestX11Display::profileReadsBackWhole()
{
    QFETCH(int, size);
    QFETCH(int, requestLimit);
    std::string profile(size, '\0');
    // Each byte depends on its index, so a part written at the wrong offset changes what is read
    // back.
    for (int i = 0; i < size; ++i)
        profile[i] = static_cast<char>((i * 7919) >> 3);
    std::unique_ptr<DisplayWatch> watch = x11->Watch();
    QVERIFY(watch && watch->Descriptor() >= 0);
    watch->TakeChanges();
    // 0 means the server's own limit; the guard puts it back so later tests are not split into
    // parts.
    x11->LimitRequestSize(static_cast<std::size_t>(requestLimit));
    const auto restore = qScopeGuard([this] { x11->LimitRequestSize(0); });

    const std::vector<ProfilePlace> places = x11->ProfilePlaces("DUMMY0");
    const std::vector<ProfilePlace> expected { { "DUMMY0", "_ICC_PROFILE" }, { "", "_ICC_PROFILE" } };
    // Two places are expected, the output first and then the root window (empty adapter).
    QVERIFY(places == expected);
    for (const ProfilePlace& place : places) {
        QVERIFY(x11->PublishProfile(place, profile));
        const PropertyRead read = ReadProperty(display24, QByteArray::fromStdString(place.adapter), "_ICC_PROFILE");
        // Another client must see the profile as CARDINAL.
        QCOMPARE(read.type, XCB_ATOM_CARDINAL);
        QVERIFY2(read.bytes.toStdString() == profile,
                 qPrintable(QString::number(read.bytes.size()) + " bytes read back"));
        QCOMPARE(x11->CheckProfilePlace(place, FingerprintOf(profile)), PlaceHolds::Expected);
        // A fingerprint of the profile without its last byte must count as something else.
        QCOMPARE(x11->CheckProfilePlace(place, FingerprintOf(profile.substr(0, size - 1))), PlaceHolds::SomethingElse);
    }
    // Publishing also sets a version property on the root window, read back as "4".
    QCOMPARE(ReadProperty(display24, {}, "_ICC_PROFILE_IN_X_VERSION").bytes, QByteArray("4"));

    for (const ProfilePlace& place : places) {
        QVERIFY(x11->WithdrawProfile(place));
        QCOMPARE(x11->CheckProfilePlace(place, FingerprintOf(profile)), PlaceHolds::Nothing);
        QVERIFY(x11->WithdrawProfile(place)); // nothing there: fine too
    }
    // Type None means the version property is gone too.
    QCOMPARE(ReadProperty(display24, {}, "_ICC_PROFILE_IN_X_VERSION").type, xcb_atom_t(XCB_NONE));
    QThread::msleep(200); // the server's events, had there been any
    QVERIFY(!watch->TakeChanges());
}

void TestX11Display::noServerMeansNoAdaptersAndOneLogLine()
{
    const qsizetype earlier = testLog.Text().size(); // what earlier tests wrote

    // No server runs on :987, so every call below fails.
    X11Display none(QByteArrayLiteral(":987"));
    DisplayDeviceA adapter;
    DevModeA mode;
    QVERIFY(!none.EnumDevices(nullptr, 0, adapter));
    QVERIFY(!none.EnumSettings("DUMMY0", enumCurrentSettings, mode));
    QVERIFY(!none.CreateContext("DUMMY0"));
    QThread::msleep(1100); // past the reconnect interval: it tries again, quietly
    QVERIFY(!none.EnumDevices(nullptr, 0, adapter));

    const QString text = QString::fromLocal8Bit(testLog.Text().mid(earlier));
    // The message appears once, although several calls fail and one retry happens.
    QCOMPARE(text.count(QStringLiteral("No X display (:987): gamma ramps are not available.")), 1);
    // Two line ends in all since the mark taken at the start.
    QCOMPARE(text.count(QLatin1Char('\n')), 2);
}

QTEST_GUILESS_MAIN(TestX11Display)
#include "test_x11display.moc"
