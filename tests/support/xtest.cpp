/*
 * Test helpers for a dummy X server. They find the server's display name in a per-depth state
 * directory, run xrandr as a child process to change outputs, set or delete EDID properties over a
 * short-lived xcb connection of their own, build minimal EDID blocks, and read profile properties
 * from the root window or from an output. Each function that can fail reports through an optional
 * QString pointer, which SetError writes only when it is non-null. Output names are always
 * "DUMMY<n>" for n from 0 to 15.
 */
#include "xtest.h"

#include "display/x11/xcbreply.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace {

void SetError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

QString StateDir()
{
    const QByteArray fromEnvironment = qgetenv("RK_XDUMMY_DIR");
    // A non-empty RK_XDUMMY_DIR overrides the directory compiled in.
    return fromEnvironment.isEmpty() ? QStringLiteral(RK_XDUMMY_DIR) : QString::fromLocal8Bit(fromEnvironment);
}

QString StateDirFor(int depth)
{
    // Depth 30 selects "/depth30", and every other depth falls back to "/depth24".
    return StateDir() + (depth == 30 ? QStringLiteral("/depth30") : QStringLiteral("/depth24"));
}

} // namespace

QByteArray XTestDisplay(int depth, QString* error)
{
    const QString dir = StateDirFor(depth);
    QFile file(dir + QStringLiteral("/display"));
    if (!file.open(QIODevice::ReadOnly)) {
        SetError(error,
                 QStringLiteral("no dummy X server of depth %1: %2 is missing. Run the tests through ctest "
                                "(fixture xdummy) or start one with scripts/xdummy start %3 %1")
                     .arg(depth)
                     .arg(file.fileName(), dir));
        return QByteArray();
    }
    // Trimmed so that a trailing newline in the file does not become part of the display name.
    const QByteArray display = file.readAll().trimmed();
    // A connection made only to check that the server answers. The caller gets just the name.
    XcbConnection c(xcb_connect(display.constData(), nullptr));
    if (xcb_connection_has_error(c.get())) {
        SetError(error,
                 QStringLiteral("the dummy X server %1 (from %2) does not answer")
                     .arg(QString::fromLatin1(display), file.fileName()));
        return QByteArray();
    }
    return display;
}

bool RunXrandr(const QByteArray& display, const QStringList& arguments, QString* output)
{
    QProcess process;
    // stderr is merged into stdout, so the text returned shows xrandr's error messages too.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("xrandr"),
                  QStringList { QStringLiteral("-display"), QString::fromLatin1(display) } + arguments);
    // Also false when xrandr could not be started. The process is killed after the 20-second
    // limit.
    if (!process.waitForFinished(20000)) {
        SetError(output, QStringLiteral("xrandr did not run: ") + process.errorString());
        process.kill();
        return false;
    }
    const QString text = QString::fromLocal8Bit(process.readAll());
    // output receives xrandr's text even on success, and is overwritten with a message on failure.
    if (output)
        *output = text;
    // A crash or a non-zero exit replaces the text with the arguments and what xrandr printed.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        SetError(output, QStringLiteral("xrandr %1 failed: %2").arg(arguments.join(QLatin1Char(' ')), text));
        return false;
    }
    return true;
}

bool ResetOutputs(const QByteArray& display, QString* error)
{
    for (int i = 0; i < 16; ++i) {
        // An empty EDID deletes the property. The loop stops at the first output that fails.
        if (!SetOutputEdid(display, QStringLiteral("DUMMY%1").arg(i), QByteArray(), error))
            return false;
    }
    QStringList arguments;
    // One xrandr call turns DUMMY1 through DUMMY15 off and puts DUMMY0 in a fixed mode, rate,
    // position and rotation with no primary output.
    for (int i = 1; i < 16; ++i)
        arguments << QStringLiteral("--output") << QStringLiteral("DUMMY%1").arg(i) << QStringLiteral("--off");
    arguments << QStringLiteral("--output") << QStringLiteral("DUMMY0") << QStringLiteral("--mode")
              << QStringLiteral("1024x768") << QStringLiteral("--rate") << QStringLiteral("60")
              << QStringLiteral("--pos") << QStringLiteral("0x0") << QStringLiteral("--rotate")
              << QStringLiteral("normal") << QStringLiteral("--noprimary");
    QString output;
    // The second call, with no arguments, is the full probe that makes the dummy driver update
    // connection states after the EDID changes.
    if (!RunXrandr(display, arguments, &output) || !RunXrandr(display, {}, &output)) {
        SetError(error, output);
        return false;
    }
    return true;
}

bool AttachOutput(const QByteArray& display, int index, const QString& mode, QString* error)
{
    const QString name = QStringLiteral("DUMMY%1").arg(index);
    // A grid eight outputs wide with 1024-pixel cells. For example, index 3 goes to "3072x0" and
    // index 9 goes to "1024x1024".
    const QString position = QStringLiteral("%1x%2").arg((index % 8) * 1024).arg((index / 8) * 1024);
    QString output;
    // --addmode fails when the output has the mode already; that is fine.
    RunXrandr(display, { QStringLiteral("--addmode"), name, mode }, &output);
    // The dummy driver updates the connection state only on a full probe,
    // which the plain xrandr call makes.
    if (!RunXrandr(
            display,
            { QStringLiteral("--output"), name, QStringLiteral("--mode"), mode, QStringLiteral("--pos"), position },
            &output)
        || !RunXrandr(display, {}, &output)) {
        SetError(error, output);
        return false;
    }
    return true;
}

bool DetachOutput(const QByteArray& display, int index, QString* error)
{
    QString output;
    if (!RunXrandr(display,
                   { QStringLiteral("--output"), QStringLiteral("DUMMY%1").arg(index), QStringLiteral("--off") },
                   &output)) {
        SetError(error, output);
        return false;
    }
    return true;
}

bool SetOutputEdid(const QByteArray& display, const QString& outputName, const QByteArray& edid, QString* error)
{
    // Uses a connection of its own, so it works without any connection of the caller's.
    XcbConnection c(xcb_connect(display.constData(), nullptr));
    if (xcb_connection_has_error(c.get())) {
        SetError(error, QStringLiteral("cannot connect to %1").arg(QString::fromLatin1(display)));
        return false;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c.get(), xcb_randr_get_screen_resources_current(c.get(), root), nullptr));
    XcbReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, 4, "EDID"), nullptr));
    if (!resources || !atom) {
        SetError(error, QStringLiteral("no RandR resources on %1").arg(QString::fromLatin1(display)));
        return false;
    }
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    for (int i = 0; i < resources->num_outputs; ++i) {
        XcbReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            c.get(), xcb_randr_get_output_info(c.get(), outputs[i], XCB_CURRENT_TIME), nullptr));
        if (!info)
            continue;
        const QString name
            = QString::fromLatin1(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                                  xcb_randr_get_output_info_name_length(info.get()));
        // Names are compared with the full Latin-1 text of each output.
        if (name != outputName)
            continue;
        // An empty EDID deletes the property. Anything else replaces it with 8-bit INTEGER data.
        xcb_void_cookie_t cookie = edid.isEmpty()
            ? xcb_randr_delete_output_property_checked(c.get(), outputs[i], atom->atom)
            : xcb_randr_change_output_property_checked(c.get(), outputs[i], atom->atom, XCB_ATOM_INTEGER, 8,
                                                       XCB_PROP_MODE_REPLACE, edid.size(), edid.constData());
        XcbReply<xcb_generic_error_t> failure(xcb_request_check(c.get(), cookie));
        // Removing a property the output does not have gives BadName: fine.
        if (failure && !(edid.isEmpty() && failure->error_code == XCB_NAME)) {
            SetError(
                error,
                QStringLiteral("setting the EDID of %1 failed (X error %2)").arg(outputName).arg(failure->error_code));
            return false;
        }
        // Only the first output with a matching name is changed.
        return true;
    }
    SetError(error, QStringLiteral("no output %1 on %2").arg(outputName, QString::fromLatin1(display)));
    return false;
}

QByteArray BuildEdid(const char* pnpId, std::uint16_t product, std::uint32_t serialNumber, const QByteArray& name,
                     const QByteArray& serialText)
{
    // Fields not set below stay zero.
    QByteArray edid(128, '\0');
    auto* b = reinterpret_cast<unsigned char*>(edid.data());
    const unsigned char header[8] = { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };
    std::copy(header, header + 8, b);
    // Each letter becomes 5 bits, counting from 'A' as 1. For example, "RKT" gives 18, 11 and 20,
    // so (18<<10)|(11<<5)|20 = 18804 = 0x4974, stored big-endian.
    const unsigned vendor = ((pnpId[0] - '@') << 10) | ((pnpId[1] - '@') << 5) | (pnpId[2] - '@');
    b[8] = vendor >> 8;
    b[9] = vendor & 0xFF;
    // Product and serial are little-endian. For example, serial 1001 = 0x3E9 becomes bytes E9 03
    // 00 00.
    b[10] = product & 0xFF;
    b[11] = product >> 8;
    for (int i = 0; i < 4; ++i)
        b[12 + i] = (serialNumber >> (8 * i)) & 0xFF;
    b[18] = 1; // EDID 1.4
    b[19] = 4;
    // The four 18-byte descriptors start at 54, 72, 90 and 108. Name and serial take the first
    // free slots in that order.
    int descriptor = 54;
    const auto addText = [&](unsigned char tag, const QByteArray& text) {
        unsigned char* d = b + descriptor;
        d[3] = tag;
        int i = 0;
        // Text is cut to 13 bytes. Shorter text gets a 0x0A and then space padding. For example,
        // "Twin" is followed by a newline and eight spaces.
        for (; i < 13 && i < text.size(); ++i)
            d[5 + i] = static_cast<unsigned char>(text[i]);
        if (i < 13)
            d[5 + i++] = 0x0A;
        for (; i < 13; ++i)
            d[5 + i] = 0x20;
        descriptor += 18;
    };
    if (!name.isEmpty())
        addText(0xFC, name);
    if (!serialText.isEmpty())
        addText(0xFF, serialText);
    // Every slot not used for text, up to the one at 108, is marked with tag 0x10.
    for (; descriptor <= 108; descriptor += 18)
        b[descriptor + 3] = 0x10; // dummy descriptor
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i)
        sum += b[i];
    // Makes all 128 bytes sum to 0 modulo 256. For example, a sum of 0x1237 gives 0xC9, and a sum
    // divisible by 256 gives 0.
    b[127] = (256 - sum % 256) % 256;
    return edid;
}

namespace {

// The output's id and CRTC; zeros when there is no such output.
std::pair<std::uint32_t, std::uint32_t> FindOutput(xcb_connection_t* c, const QByteArray& outputName)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Take returns an empty result when the server gives no reply, which yields the pair of zeros.
    auto resources
        = Take(c, xcb_randr_get_screen_resources_current(c, root), xcb_randr_get_screen_resources_current_reply);
    if (!resources)
        return { 0, 0 };
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        // The output info is requested at the resources' config timestamp.
        auto info = Take(c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp),
                         xcb_randr_get_output_info_reply);
        if (!info)
            continue;
        const QByteArray name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                              xcb_randr_get_output_info_name_length(info.get()));
        // The first output with a matching name wins. Its CRTC is 0 when the output has none.
        if (name == outputName)
            return { outputs[i], info->crtc };
    }
    return { 0, 0 };
}

} // namespace

std::uint32_t OutputCrtc(xcb_connection_t* c, const QByteArray& outputName)
{
    return FindOutput(c, outputName).second;
}

std::uint32_t OutputId(xcb_connection_t* c, const QByteArray& outputName)
{
    return FindOutput(c, outputName).first;
}

QByteArray ReadProfileProperty(xcb_connection_t* c, const QByteArray& outputName, const QByteArray& name,
                               std::uint32_t type)
{
    // Up to the largest profile the program publishes, and one unit more.
    constexpr std::uint32_t maxUnits = 16 * 1024 * 1024 / 4 + 1;
    auto atom = Take(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.constData()),
                     xcb_intern_atom_reply);
    // Marker texts in parentheses differ from any expected profile, so a test comparing bytes
    // fails with a readable value.
    if (!atom)
        return "(unreadable)";
    xcb_atom_t foundType = XCB_NONE;
    std::uint8_t format = 0;
    QByteArray bytes;
    if (outputName.isEmpty()) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        // Reads the root window property with delete set to 0, from offset 0, of any type.
        auto reply = Take(c, xcb_get_property(c, 0, root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, maxUnits),
                          xcb_get_property_reply);
        if (!reply)
            return "(unreadable)";
        foundType = reply->type;
        format = reply->format;
        bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           xcb_get_property_value_length(reply.get()));
    } else {
        const xcb_randr_output_t output = OutputId(c, outputName);
        // An output that cannot be found gives a marker distinct from a missing property.
        if (!output)
            return "(no output)";
        auto reply = Take(
            c, xcb_randr_get_output_property(c, output, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, maxUnits, 0, 0),
            xcb_randr_get_output_property_reply);
        if (!reply)
            return "(unreadable)";
        foundType = reply->type;
        format = reply->format;
        bytes = QByteArray(reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get())),
                           xcb_randr_get_output_property_data_length(reply.get()));
    }
    // XCB_NONE as the type means the property does not exist, which gives an empty result.
    if (foundType == XCB_NONE)
        return QByteArray();
    // For example, a STRING property read where CARDINAL is expected gives "(type 31 format 8)".
    if (foundType != type || format != 8)
        return "(type " + QByteArray::number(foundType) + " format " + QByteArray::number(format) + ")";
    return bytes;
}
