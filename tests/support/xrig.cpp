// The loop and editor scenarios on the dummy X server: monitors are the outputs DUMMY0…,
// changed with xrandr the way a user (or another program) would, and the
// ramps are read straight from the server over a connection of our own.

#include "displayrig.h"

#include "display/display.h"
#include "display/x11/x11display.h"
#include "display/x11/xcbreply.h"
#include "support/testfiles.h"
#include "support/xtest.h"

#include <QStringList>

#include <QTest>

#include <xcb/randr.h>
#ifdef RK_HAVE_XCB_RES
#include <xcb/res.h>
#endif
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// Two modes every dummy output offers; SwitchMode alternates between them.
const char* const modeA = "1024x768";
// current_ stores one of these two pointers, and SwitchMode compares pointers rather than text, so
// only these constants may be stored there.
const char* const modeB = "800x600";
// The mode AddMode gives an output.
const QString addedMode = QStringLiteral("rk1024x768");

// DisplayRig on the depth-24 dummy X server. The program's own X11Display is installed as the
// active display, while the rig keeps a separate xcb connection, connection_, for reading ramps
// and properties and for deleting them.
class XRig : public DisplayRig
{
public:
    XRig()
    {
        display_ = XTestDisplay(24, &problem_);
        // problem_ was filled by XTestDisplay. No connection is made and no display is installed,
        // so Problem() tells the test why.
        if (display_.isEmpty())
            return;
        connection_ = xcb_connect(display_.constData(), nullptr);
        // xcb_connect returns a connection object even on failure, so the error flag is what
        // tells. The object is still disconnected in the destructor.
        if (xcb_connection_has_error(connection_)) {
            problem_ = QStringLiteral("cannot connect to X display ") + QString::fromLatin1(display_);
            return;
        }
        SetActiveDisplay(std::make_unique<X11Display>(display_));
    }
    ~XRig() override
    {
        // The program's display is removed before the rig's own connection closes.
        SetActiveDisplay(nullptr);
        if (connection_)
            xcb_disconnect(connection_);
    }

    QString Problem() const override { return problem_; }
    int Capacity() const override { return 4; }

    void Reset() override
    {
        // Reads and clears the flag in one step, so the added mode is removed only once.
        if (std::exchange(modeAdded_, false))
            RemoveAddedMode();
        QString error;
        if (!ResetOutputs(display_, &error))
            qWarning("ResetOutputs: %s", qPrintable(error));
        // ResetOutputs deletes every EDID and leaves only DUMMY0 on. So only monitor 0 is given an
        // identity now, and the others get theirs at their first Attach.
        for (int i = 0; i < Capacity(); ++i) {
            current_[i] = modeA;
            identified_[i] = false;
        }
        identified_[0] = true;
        GiveIdentity(0);
        Xrandr({ "--output", Output(0), "--gamma", "1:1:1" });
        // What the last test's program published, and anyone else.
        for (int i = 0; i < 16; ++i) {
            xcb_delete_property(connection_, Root(), Atom(ScreenPropertyName(i)));
            if (const xcb_randr_output_t output = OutputId(connection_, Output(i).toLatin1()))
                xcb_randr_delete_output_property(connection_, output, Atom("_ICC_PROFILE"));
        }
        xcb_delete_property(connection_, Root(), Atom("_ICC_PROFILE_IN_X_VERSION"));
        // The deletions are unchecked requests. Waiting for this reply means the server has
        // handled all of them before the next test starts.
        XcbReply<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    void Attach(int monitor) override
    {
        // Every attach starts from modeA, so a following SwitchMode goes to modeB.
        current_[monitor] = modeA;
        QString error;
        if (!AttachOutput(display_, monitor, QString::fromLatin1(modeA), &error))
            qWarning("AttachOutput: %s", qPrintable(error));
        // Once only: a running loop must see a re-attached monitor in one
        // step. Switching an output off keeps it connected, with its EDID.
        if (!identified_[monitor]) {
            identified_[monitor] = true;
            GiveIdentity(monitor);
            Xrandr({ "--output", Output(monitor), "--gamma", "1:1:1" });
        }
    }

    void Detach(int monitor) override
    {
        QString error;
        if (!DetachOutput(display_, monitor, &error))
            qWarning("DetachOutput: %s", qPrintable(error));
    }

    void SwitchMode(int monitor) override
    {
        // Alternates between the two mode pointers, for example modeA to modeB and back.
        current_[monitor] = current_[monitor] == modeA ? modeB : modeA;
        Xrandr({ "--output", Output(monitor), "--mode", QString::fromLatin1(current_[monitor]) });
    }

    // Two real units of the AOC 2475W1 (tests/data/edid/README.md).
    void MakeTwins(int a, int b) override
    {
        const QString dir = QStringLiteral(RK_TEST_DATA_DIR "/edid/");
        QString error;
        if (!SetOutputEdid(display_, Output(a), ReadAll(dir + "aoc-2475w1-unit-a.bin"), &error)
            || !SetOutputEdid(display_, Output(b), ReadAll(dir + "aoc-2475w1-unit-b.bin"), &error))
            qWarning("SetOutputEdid: %s", qPrintable(error));
    }

    void MakeUnit(int monitor, const QByteArray& serial) override
    {
        QString error;
        if (!SetOutputEdid(display_, Output(monitor),
                           BuildEdid("RKT", 0x1234, static_cast<std::uint32_t>(1001 + monitor), "Twin", serial),
                           &error))
            qWarning("SetOutputEdid: %s", qPrintable(error));
    }

    // A size the outputs have, at a rate they have not.
    void AddMode(int monitor) override
    {
        RemoveAddedMode(); // left behind by a run that was cut short
        // Recorded so that Reset, or the next AddMode, removes the mode again. RemoveAddedMode
        // above still uses the previous addedTo_ before it is overwritten.
        modeAdded_ = true;
        addedTo_ = monitor;
        Xrandr({ "--newmode", addedMode, "52", "1024", "1072", "1176", "1328", "768", "771", "775", "798" });
        Xrandr({ "--addmode", Output(monitor), addedMode });
    }

    void SwapMonitor(int monitor) override
    {
        QString error;
        if (!SetOutputEdid(display_, Output(monitor), BuildEdid("RKS", 0x200, 2000, "Swapped In"), &error))
            qWarning("SetOutputEdid: %s", qPrintable(error));
    }

    // The new position makes the screen grow: a burst of events with passing
    // states in between.
    void MoveAndSwitchMode(int monitor) override
    {
        current_[monitor] = current_[monitor] == modeA ? modeB : modeA;
        // For example, monitor 1 moves to "5120x0", which is 4096 + 1024 × 1.
        Xrandr({ "--output", Output(monitor), "--pos", QStringLiteral("%1x0").arg(4096 + 1024 * monitor), "--mode",
                 QString::fromLatin1(current_[monitor]) });
    }

    QString Mirror(int, int) override
    {
        return QStringLiteral("the dummy video driver drives each output from a CRTC of its own: two outputs cannot "
                              "share one (the in-memory display runs this scenario)");
    }

    bool ReportsChanges() const override { return true; }
    long long RoundTrips() const override
    {
        const auto* x11 = dynamic_cast<const X11Display*>(&ActiveDisplay());
        // -1 when the active display is not an X11Display.
        return x11 ? static_cast<long long>(x11->RoundTrips()) : -1;
    }

    void Disturb(int monitor) override { Xrandr({ "--output", Output(monitor), "--gamma", "0.5:0.7:0.9" }); }

    GammaRamp DeviceRamp(int monitor) override
    {
        GammaRamp ramp;
        xcb_randr_crtc_t crtc = Crtc(monitor);
        // 0 when the output is missing or has no CRTC, for instance when it is off. The ramp is
        // then returned default-constructed.
        if (!crtc)
            return ramp;
        XcbReply<xcb_randr_get_crtc_gamma_reply_t> gamma(
            xcb_randr_get_crtc_gamma_reply(connection_, xcb_randr_get_crtc_gamma(connection_, crtc), nullptr));
        if (!gamma || gamma->size != 256)
            return ramp; // the depth-24 server's tables are 256 long
        // Pointers into the reply's data, used only while the gamma reply is alive.
        const std::uint16_t* channels[3]
            = { xcb_randr_get_crtc_gamma_red(gamma.get()), xcb_randr_get_crtc_gamma_green(gamma.get()),
                xcb_randr_get_crtc_gamma_blue(gamma.get()) };
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i)
                ramp[c][i] = channels[c][i];
        return ramp;
    }

    QByteArray DeviceName(int monitor) const override { return Output(monitor).toLatin1(); }
    int OpenContexts() const override { return -1; }

    long ServerResources() override
    {
#ifdef RK_HAVE_XCB_RES
        XcbReply<xcb_res_query_clients_reply_t> clients(
            xcb_res_query_clients_reply(connection_, xcb_res_query_clients(connection_), nullptr));
        if (!clients) {
            QTest::qFail("the X server does not answer X-Resource queries", __FILE__, __LINE__);
            // qFail has already recorded the failure, and -2 tells the caller no count was made.
            return -2;
        }
        long total = 0;
        xcb_res_client_iterator_t it = xcb_res_query_clients_clients_iterator(clients.get());
        // Sums the per-type resource counts of every client, including the rig's own connection
        // and the program's.
        for (; it.rem; xcb_res_client_next(&it)) {
            XcbReply<xcb_res_query_client_resources_reply_t> resources(xcb_res_query_client_resources_reply(
                connection_, xcb_res_query_client_resources(connection_, it.data->resource_base), nullptr));
            if (!resources)
                continue; // the client went away meanwhile
            xcb_res_type_iterator_t type = xcb_res_query_client_resources_types_iterator(resources.get());
            for (; type.rem; xcb_res_type_next(&type))
                total += type.data->count;
        }
        return total;
#else
        QTest::qFail("built without xcb-res (install libxcb-res0-dev): X resources cannot be counted", __FILE__,
                     __LINE__);
        return -2;
#endif
    }

    QString ProfilesUnpublished() const override
    {
        return QString();
    }

    QByteArray MonitorProfile(int monitor) override
    {
        // The result is empty when the property is absent, or a parenthesized marker text when it
        // is unreadable or of a different type or format.
        return ReadProfileProperty(connection_, Output(monitor).toLatin1(), "_ICC_PROFILE", XCB_ATOM_CARDINAL);
    }

    QByteArray ScreenProfile(int number) override
    {
        return ReadProfileProperty(connection_, QByteArray(), ScreenPropertyName(number), XCB_ATOM_CARDINAL);
    }

    QByteArray ScreenProfileVersion() override
    {
        // Unlike the profiles themselves, the version is expected as STRING.
        return ReadProfileProperty(connection_, QByteArray(), "_ICC_PROFILE_IN_X_VERSION", XCB_ATOM_STRING);
    }

    void ForeignProfile(int monitor, const QByteArray& bytes) override
    {
        const xcb_randr_output_t output = OutputId(connection_, Output(monitor).toLatin1());
        // A checked request plus xcb_request_check waits for the server's answer, so an error
        // shows up here, including one from an output id of 0 when the output is missing.
        XcbReply<xcb_generic_error_t> error(xcb_request_check(
            connection_,
            xcb_randr_change_output_property_checked(connection_, output, Atom("_ICC_PROFILE"), XCB_ATOM_CARDINAL, 8,
                                                     XCB_PROP_MODE_REPLACE, bytes.size(), bytes.constData())));
        if (error)
            qWarning("writing _ICC_PROFILE of %s failed (X error %d)", qPrintable(Output(monitor)), error->error_code);
    }

    void MakePrimary(int monitor) override
    {
        Xrandr({ "--output", Output(monitor), "--primary" });
    }

private:
    static QByteArray ScreenPropertyName(int number)
    {
        // For example, screen 0 gives "_ICC_PROFILE" and screen 2 gives "_ICC_PROFILE_2".
        return number == 0 ? QByteArray("_ICC_PROFILE") : "_ICC_PROFILE_" + QByteArray::number(number);
    }

    xcb_window_t Root() const
    {
        // The root window of the first screen.
        return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }

    xcb_atom_t Atom(const QByteArray& name)
    {
        // only_if_exists is 0, so the atom is created if needed. XCB_NONE comes back when there is
        // no reply.
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, name.size(), name.constData()), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    static QString Output(int monitor)
    {
        // For example, monitor 3 gives "DUMMY3".
        return QStringLiteral("DUMMY%1").arg(monitor);
    }

    void Xrandr(const QStringList& args)
    {
        QString output;
        // A failure only warns. The test carries on and fails later on what it reads.
        if (!RunXrandr(display_, args, &output))
            qWarning("xrandr %s: %s", qPrintable(args.join(' ')), qPrintable(output));
    }

    // Quietly: there may be nothing to remove.
    void RemoveAddedMode()
    {
        // Both results are ignored, since either step finds nothing when no mode was added.
        RunXrandr(display_, { "--delmode", Output(addedTo_), addedMode });
        RunXrandr(display_, { "--rmmode", addedMode });
    }

    // A monitor of its own on each output, so that the log tells them apart.
    void GiveIdentity(int monitor)
    {
        // Product 0x100 + monitor and serial 1000 + monitor make each output's EDID differ. For
        // example, monitor 2 gets 0x102, 1002 and "Loop Test 2". The result is not checked.
        const QByteArray name = "Loop Test " + QByteArray::number(monitor);
        SetOutputEdid(display_, Output(monitor),
                      BuildEdid("RKL", static_cast<std::uint16_t>(0x100 + monitor),
                                static_cast<std::uint32_t>(1000 + monitor), name));
    }

    xcb_randr_crtc_t Crtc(int monitor)
    {
        // 0 when the output is missing or has no CRTC.
        return OutputCrtc(connection_, Output(monitor).toLatin1());
    }

    QByteArray display_;
    QString problem_;
    xcb_connection_t* connection_ = nullptr;
    // Indexed by monitor, up to 16, though Capacity() is 4.
    const char* current_[16] = {};
    // Whether the output has been given its EDID since the last Reset.
    bool identified_[16] = {};
    bool modeAdded_ = false;
    // Only meaningful while modeAdded_ is true, or for the removal at the start of AddMode.
    int addedTo_ = 0;
};

} // namespace

std::unique_ptr<DisplayRig> MakeRig()
{
    // The rig is returned even when the server is missing, and its Problem() then says why.
    return std::make_unique<XRig>();
}
