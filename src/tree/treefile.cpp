#include "treefile.h"

#include "core/activitylog.h"
#include "core/textio.h"
#include "tree/loadprofile.h"
#include "tree/tree.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QString>

namespace {

QString treeFilePath;

constexpr int lineLimit = 1000;
constexpr int shortLimit = 128; // DeviceString and OutputDevice fields

enum class TreeFormat
{
    current, // "<v1.04>"
    v103, // "<v1.03>", "<v1.03.1>": one more line per monitor and per Mode
    header, // "<header>": no Global monitors
};

// A token that exactly fills its limit leaves its delimiter unread; take it
// too, so that a value of the largest length written reads back as one value.
// Longer values still leave their rest for the next read.
QByteArray ReadValue(QIODevice& file, int limit, char delimiter)
{
    QByteArray token = ReadToken(file, limit, delimiter);
    char c;
    if (token.size() == limit - 1 && file.getChar(&c) && c != delimiter)
        file.ungetChar(c);
    return token;
}

QByteArray ReadLine(QIODevice& file)
{
    return ReadValue(file, lineLimit, '\n');
}

template <std::size_t N> QByteArray FieldText(const char (&field)[N])
{
    return QByteArray(field, static_cast<qsizetype>(qstrnlen(field, N)));
}

// Reads one Mode after its "<Mode>" line, up to and including "</Mode>".
bool ReadMode(QIODevice& file, TreeFormat format, Tree& tree)
{
    const std::int32_t bitsPerPel = ParseDecimal(ReadLine(file));
    const std::int32_t displayFlags = ParseDecimal(ReadLine(file));
    const std::int32_t frequency = ParseDecimal(ReadLine(file));
    if (format == TreeFormat::v103)
        ReadLine(file); // "-" or a number, no longer used

    // The name line: a quoted name, or empty.
    QByteArray name;
    char c;
    if (!file.getChar(&c))
        return false;
    if (c == '"') {
        name = ReadValue(file, lineLimit, '"');
        if (!file.getChar(&c) || c != '\n')
            return false;
    } else if (c != '\n') {
        return false;
    }

    Resolution* resolution = tree.currentResolution();
    DevModeA record;
    record.dmBitsPerPel = static_cast<std::uint32_t>(bitsPerPel);
    record.dmPelsWidth = static_cast<std::uint32_t>(resolution->width);
    record.dmPelsHeight = static_cast<std::uint32_t>(resolution->height);
    record.dmDisplayFlags = static_cast<std::uint32_t>(displayFlags);
    record.dmDisplayFrequency = static_cast<std::uint32_t>(frequency);
    tree.AppendMode(record);
    LoadProfile(tree, QString::fromLocal8Bit(name)); // a missing profile leaves the Mode unassociated

    return ReadLine(file) == "</Mode>";
}

// The body of a tree file after its header line.
bool ReadMonitors(QIODevice& file, TreeFormat format, Tree& tree)
{
    while (!file.atEnd()) {
        // Anything outside a monitor block is skipped.
        if (ReadLine(file) != "<Monitor>")
            continue;

        DisplayDeviceA device;
        // DeviceID and DeviceKey lines may be longer than their fields: cut.
        CopyField(device.DeviceID, ReadLine(file).constData());
        CopyField(device.DeviceKey, ReadLine(file).constData());
        CopyField(device.DeviceString, ReadValue(file, shortLimit, '\n').constData());
        Monitor* monitor = tree.AppendMonitor(device);
        CopyField(monitor->OutputDevice, ReadValue(file, shortLimit, '\n').constData());
        if (format == TreeFormat::v103)
            ReadLine(file); // no longer used

        if (file.atEnd())
            return true;
        for (;;) {
            const QByteArray line = ReadLine(file);
            if (line == "<Resolution>") {
                const std::int32_t width = ParseDecimal(ReadValue(file, lineLimit, ' '));
                const std::int32_t height = ParseDecimal(ReadLine(file));
                tree.AppendResolution(width, height);
                while (!file.atEnd()) {
                    const QByteArray modeLine = ReadLine(file);
                    if (modeLine == "</Resolution>")
                        break;
                    if (modeLine != "<Mode>" || !ReadMode(file, format, tree))
                        return false;
                }
            } else if (line == "<global>" && format != TreeFormat::header) {
                const QByteArray name = ReadLine(file);
                tree.SetGlobal(true);
                LoadProfile(tree, QString::fromLocal8Bit(name));
            } else if (line == "</Monitor>") {
                break;
            } else {
                return false;
            }
            if (file.atEnd())
                return true;
        }
    }
    return true;
}

// The lines that would each add a node to the tree.
int CountNodeLines(const QByteArray& text)
{
    int count = 0;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        const QByteArrayView line(text.constData() + start, end - start);
        if (line == "<Monitor>" || line == "<Resolution>" || line == "<Mode>" || line == "<global>")
            ++count;
        start = end + 1;
    }
    return count;
}

void AppendLine(QByteArray& out, const QByteArray& text)
{
    out += text;
    out += '\n';
}

} // namespace

QByteArray TreeFileText(Tree& tree)
{
    QByteArray out = "<v1.04>";
    tree.ResetCursor();
    while (tree.NextMonitor()) {
        const Monitor& monitor = *tree.currentMonitor();
        out += "\n<Monitor>\n";
        AppendLine(out, FieldText(monitor.displayDevice.DeviceID));
        AppendLine(out, FieldText(monitor.displayDevice.DeviceKey));
        AppendLine(out, FieldText(monitor.displayDevice.DeviceString));
        AppendLine(out, FieldText(monitor.OutputDevice));
        if (monitor.isGlobal) {
            out += "<global>\n";
            AppendLine(out, monitor.globalMode ? monitor.globalMode->profileName.toLocal8Bit() : QByteArray());
        } else {
            while (tree.NextResolution()) {
                const Resolution& resolution = *tree.currentResolution();
                out += "<Resolution>\n";
                AppendLine(out, QByteArray::number(resolution.width) + ' ' + QByteArray::number(resolution.height));
                while (tree.NextMode()) {
                    const Mode& mode = *tree.currentMode();
                    out += "<Mode>\n";
                    AppendLine(out, QByteArray::number(mode.displayMode.dmBitsPerPel));
                    AppendLine(out, QByteArray::number(mode.displayMode.dmDisplayFlags));
                    AppendLine(out, QByteArray::number(mode.displayMode.dmDisplayFrequency));
                    if (!mode.profileName.isEmpty())
                        out += '"' + mode.profileName.toLocal8Bit() + '"';
                    out += "\n</Mode>\n";
                }
                out += "</Resolution>\n";
            }
        }
        out += "</Monitor>";
    }
    return out;
}

std::int32_t ParseDecimal(const QByteArray& text)
{
    // Every character counts as a digit, blanks and signs included; the sum
    // wraps like the 32-bit value it is stored in.
    std::uint32_t value = 0;
    for (char c : text)
        value = value * 10u + static_cast<std::uint32_t>(static_cast<unsigned char>(c) - '0');
    return static_cast<std::int32_t>(value);
}

bool ReadTree(QIODevice& file, Tree& tree)
{
    const QByteArray header = ReadLine(file);
    if (header == "<v1.04>")
        return ReadMonitors(file, TreeFormat::current, tree);
    if (header == "<v1.03>" || header == "<v1.03.1>")
        return ReadMonitors(file, TreeFormat::v103, tree);
    if (header == "<header>")
        return ReadMonitors(file, TreeFormat::header, tree);
    return false;
}

bool LoadTree(QFile& file, QByteArray* reason)
{
    const QString path = file.fileName(); // forgotten once open
    if (!OpenRegularFile(file, QIODevice::ReadOnly | QIODevice::Text, reason, maxTreeFileSize))
        return false;
    QBuffer text;
    text.setData(file.readAll()); // line ends already read as "\n"
    file.close();
    if (CountNodeLines(text.data()) > maxTreeNodes) {
        if (reason) {
            *reason = path.toLocal8Bit() + " holds more than " + QByteArray::number(maxTreeNodes)
                + " monitors, resolutions and modes; it is not read.";
        }
        return false;
    }
    text.open(QIODevice::ReadOnly);
    return ReadTree(text, associationTree);
}

bool WriteTree(QSaveFile& file, Tree& tree)
{
    return WriteWholeFile(file, TreeFileText(tree));
}

bool SaveTree(QString* problem)
{
    LogEvent log;
    log.Timestamp() << "Saving Tree...\n" << Flush;
    QSaveFile file(treeFilePath);
    QByteArray reason;
    const bool saved = WriteWholeFile(file, TreeFileText(associationTree), &reason);
    log << (saved ? "Successfully saved Tree.\n" : "Failed to save Tree.\n");
    if (!reason.isEmpty())
        log << reason << "\n";
    log << Flush;
    log << "\n" << Flush;
    if (!saved && problem) {
        // The reason names the file; the save file's own error does not.
        *problem = !reason.isEmpty()
            ? QString::fromLocal8Bit(reason)
            : QDir::toNativeSeparators(treeFilePath) + QStringLiteral(": ") + file.errorString();
    }
    return saved;
}

void SetTreeFilePath(const QString& path)
{
    treeFilePath = path;
}
