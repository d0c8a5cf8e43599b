/*
 * Reads and writes the association tree's text file: a header line naming the format, then Monitor
 * blocks that hold either a global profile line or Resolution blocks of Mode blocks. ReadTree
 * picks the format from the header, and ReadMonitors and ReadMode build nodes through the tree's
 * own cursor, so each appended node hangs under the node appended just before it. LoadTree reads
 * the whole file into memory, refuses it when it has too many node lines, and records whether it
 * was read whole. TreeFileText walks the tree with the same cursor to produce the "<v1.04>" text
 * that WriteTree and SaveTree store.
 */
#include "treefile.h"

#include "core/loggedsave.h"
#include "core/textio.h"
#include "tree/loadprofile.h"
#include "tree/tree.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace {

// Set by SetTreeFilePath and used by SaveTree and TreeFileNotice; LoadTree takes its path from the
// QFile instead.
QString treeFilePath;

// A token that fills its limit is limit - 1 bytes, so ReadLine returns at most 999 bytes and
// leaves the rest of a longer line for the next read.
constexpr int lineLimit = 1000;
constexpr int shortLimit = 128; // DeviceString and OutputDevice fields
// One more than the longest name, so a name of exactly maxTreeNameBytes fills the token and still
// reads back whole.
constexpr int nameLimit = maxTreeNameBytes + 1;

const QByteArray tooLongName = "a profile name longer than " + QByteArray::number(maxTreeNameBytes) + " bytes";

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
    // Example with limit 128: a 127-byte value followed by '\n' is returned whole and the '\n' is
    // consumed; with a 200-byte value, the 128th byte is pushed back.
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

QByteArray Quoted(const QByteArray& line)
{
    return '"' + Abridged(line, 60) + '"';
}

bool Fail(TreeReadError& error, qint64 offset, const QByteArray& what)
{
    error.offset = offset;
    error.what = what;
    return false;
}

// Reads one Mode after its "<Mode>" line (which starts at modeStart), up to
// and including "</Mode>".
bool ReadMode(QIODevice& file, TreeFormat format, Tree& tree, qint64 modeStart, TreeReadError& error)
{
    // ParseDecimal never rejects text, so a malformed number line yields some value rather than an
    // error.
    const std::int32_t bitsPerPel = ParseDecimal(ReadLine(file));
    const std::int32_t displayFlags = ParseDecimal(ReadLine(file));
    const std::int32_t frequency = ParseDecimal(ReadLine(file));
    if (format == TreeFormat::v103)
        ReadLine(file); // "-" or a number, no longer used

    // The name line: a quoted name, or empty.
    const qint64 nameStart = file.pos();
    QByteArray name;
    char c;
    // The name line is either '"' + name + '"' + '\n', or just '\n' for an empty name.
    if (!file.getChar(&c))
        return Fail(error, modeStart, "the file ends inside this Mode");
    if (c == '"') {
        name = ReadValue(file, nameLimit, '"');
        // Without a closing quote on its line, the read runs on past the line end, so a '\n'
        // inside the name shows that the quote is missing.
        if (name.contains('\n'))
            return Fail(error, nameStart, "a profile name without its closing double quote");
        const bool more = file.getChar(&c);
        if (!more || c != '\n') {
            // A full-size name that is not followed by a line end means the name went on past the
            // limit.
            if (name.size() == nameLimit - 1)
                return Fail(error, nameStart, tooLongName);
            return Fail(error, nameStart,
                        more ? "more text after the profile name's closing quote" : "the file ends inside this Mode");
        }
    } else if (c != '\n') {
        return Fail(error, nameStart, "a profile name without its double quotes");
    }

    // ReadMode is only called inside a Resolution block, so this is the resolution appended last,
    // and it supplies the width and height.
    Resolution* resolution = tree.currentResolution();
    DevModeA record;
    record.dmBitsPerPel = static_cast<std::uint32_t>(bitsPerPel);
    record.dmPelsWidth = static_cast<std::uint32_t>(resolution->width);
    record.dmPelsHeight = static_cast<std::uint32_t>(resolution->height);
    record.dmDisplayFlags = static_cast<std::uint32_t>(displayFlags);
    record.dmDisplayFrequency = static_cast<std::uint32_t>(frequency);
    // AppendMode makes the new Mode the tree cursor's current mode before LoadSavedAssociation
    // gets the tree and the name.
    tree.AppendMode(record);
    LoadSavedAssociation(tree, PathText(name));

    const qint64 endStart = file.pos();
    const QByteArray end = ReadLine(file);
    if (end == "</Mode>")
        return true;
    // An empty read at the end of the file means the file was cut short, not that a wrong line was
    // found.
    return Fail(error, endStart,
                end.isEmpty() && file.atEnd() ? QByteArray("the file ends before \"</Mode>\"")
                                              : Quoted(end) + " where \"</Mode>\" belongs");
}

// The body of a tree file after its header line.
bool ReadMonitors(QIODevice& file, TreeFormat format, Tree& tree, TreeReadError& error)
{
    while (!file.atEnd()) {
        // Anything outside a monitor block is skipped.
        if (ReadLine(file) != "<Monitor>")
            continue;

        DisplayDeviceA device;
        // DeviceID and DeviceKey lines may be longer than their fields: cut.
        CopyField(device.DeviceID, ReadLine(file).constData());
        CopyField(device.DeviceKey, ReadLine(file).constData());
        // DeviceString and OutputDevice are read with their 128-byte field size; a longer value
        // spills its rest into the next read.
        CopyField(device.DeviceString, ReadValue(file, shortLimit, '\n').constData());
        // AppendMonitor makes the monitor current, so the resolutions and global settings that
        // follow attach to it.
        Monitor* monitor = tree.AppendMonitor(device);
        CopyField(monitor->OutputDevice, ReadValue(file, shortLimit, '\n').constData());
        if (format == TreeFormat::v103)
            ReadLine(file); // no longer used

        // A file that ends right after the monitor's header lines still counts as read, and the
        // monitor is kept.
        if (file.atEnd())
            return true;
        for (;;) {
            const qint64 lineStart = file.pos();
            const QByteArray line = ReadLine(file);
            if (line == "<Resolution>") {
                // The line "1920 1080" splits at the space: width 1920, height 1080.
                const std::int32_t width = ParseDecimal(ReadValue(file, lineLimit, ' '));
                const std::int32_t height = ParseDecimal(ReadLine(file));
                tree.AppendResolution(width, height);
                while (!file.atEnd()) {
                    const qint64 modeStart = file.pos();
                    const QByteArray modeLine = ReadLine(file);
                    if (modeLine == "</Resolution>")
                        break;
                    if (modeLine != "<Mode>")
                        return Fail(error, modeStart,
                                    Quoted(modeLine) + " where \"<Mode>\" or \"</Resolution>\" belongs");
                    if (!ReadMode(file, format, tree, modeStart, error))
                        return false;
                }
            } else if (line == "<global>" && format != TreeFormat::header) {
                // The global name is unquoted and runs to the line end; an empty line gives an
                // empty name.
                const qint64 nameStart = file.pos();
                const QByteArray name = ReadToken(file, nameLimit, '\n');
                char c;
                if (name.size() == nameLimit - 1 && file.getChar(&c) && c != '\n')
                    return Fail(error, nameStart, tooLongName);
                tree.SetGlobal(true);
                LoadSavedAssociation(tree, PathText(name));
            } else if (line == "<global>") {
                return Fail(error, lineStart, "\"<global>\" in a \"<header>\" file, which has no Global monitors");
            } else if (line == "</Monitor>") {
                break;
            } else {
                return Fail(error, lineStart, Quoted(line) + " is not a line of a monitor block");
            }
            // A file that ends inside a monitor block without "</Monitor>" still counts as read
            // whole.
            if (file.atEnd())
                return true;
        }
    }
    return true;
}

// The lines that would each add a node to the tree.
int CountNodeLines(const QByteArray& text)
{
    // This counts every line that equals one of the four tags, including lines that ReadMonitors
    // skips outside monitor blocks, so the count is never below the number of nodes that reading
    // adds.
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

// LoadTree without its marks: why says what kept the file from being read
// whole (when false).
bool ReadTreeFile(QFile& file, const QString& path, QByteArray& why)
{
    // Text mode turns "\r\n" into "\n"; maxTreeFileSize is the size limit passed to OpenDataFile.
    if (!OpenDataFile(file, QIODevice::ReadOnly | QIODevice::Text, &why, maxTreeFileSize)) {
        // A missing file keeps whatever reason OpenDataFile gave, which may be empty.
        if (why.isEmpty() && QFileInfo::exists(path))
            why = path.toLocal8Bit() + " cannot be opened.";
        return false;
    }
    QBuffer text;
    text.setData(file.readAll()); // line ends already read as "\n"
    file.close();
    // The count is checked before any node is built, so an oversized file adds nothing to the
    // tree.
    if (CountNodeLines(text.data()) > maxTreeNodes) {
        why = path.toLocal8Bit() + " holds more than " + QByteArray::number(maxTreeNodes)
            + " monitors, resolutions and modes; it is not read.";
        return false;
    }
    text.open(QIODevice::ReadOnly);
    TreeReadError error;
    // Nodes go straight into associationTree, so on failure everything read before the error stays
    // loaded.
    if (ReadTree(text, associationTree, &error))
        return true;
    const qsizetype line = text.data().left(error.offset).count('\n') + 1;
    why = path.toLocal8Bit() + ", line " + QByteArray::number(line) + ": " + error.what
        + (error.offset == 0 ? "; it is not read." : "; only what comes before it is loaded.");
    return false;
}

void AppendLine(QByteArray& out, const QByteArray& text)
{
    out += text;
    out += '\n';
}

} // namespace

// Returns an empty string when Tree.txt can store the name. Otherwise it returns the first
// problem, checked in this order: the name does not survive the round trip through path bytes, a
// double quote, a line break, then the byte length.
QString TreeNameProblem(const QString& name)
{
    const QByteArray bytes = PathBytes(name);
    if (PathText(bytes) != name)
        return QStringLiteral("It holds characters that have no bytes of their own in a path.");
    if (name.contains(QLatin1Char('"')))
        return QStringLiteral("It holds a double quote, which ends a name in Tree.txt.");
    if (name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r')))
        return QStringLiteral("It holds a line break, which Tree.txt cannot store.");
    if (bytes.size() > maxTreeNameBytes)
        return QStringLiteral("It is %1 bytes long; Tree.txt holds paths of up to %2 bytes.")
            .arg(bytes.size())
            .arg(maxTreeNameBytes);
    return QString();
}

// This moves the tree's own cursor. Each monitor starts with "\n<Monitor>", so the text has no
// trailing line end. A Global monitor writes only its unquoted name line, which is empty without a
// globalMode. A Mode's name is quoted only when it is non-empty, which matches the empty-line case
// in ReadMode.
QByteArray TreeFileText(Tree& tree)
{
    QByteArray out = "<v1.04>";
    tree.ResetCursor();
    while (tree.NextMonitor()) {
        const Monitor& monitor = *tree.currentMonitor();
        out += "\n<Monitor>\n";
        AppendLine(out, FieldBytes(monitor.displayDevice.DeviceID));
        AppendLine(out, FieldBytes(monitor.displayDevice.DeviceKey));
        AppendLine(out, FieldBytes(monitor.displayDevice.DeviceString));
        AppendLine(out, FieldBytes(monitor.OutputDevice));
        if (monitor.isGlobal) {
            out += "<global>\n";
            AppendLine(out, monitor.globalMode ? PathBytes(monitor.globalMode->profileName) : QByteArray());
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
                        out += '"' + PathBytes(mode.profileName) + '"';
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
    // Example: "12" gives (0·10 + 1)·10 + 2 = 12, and empty text gives 0.
    for (char c : text)
        value = value * 10u + static_cast<std::uint32_t>(static_cast<unsigned char>(c) - '0');
    return static_cast<std::int32_t>(value);
}

bool ReadTree(QIODevice& file, Tree& tree, TreeReadError* error)
{
    TreeReadError ignored;
    // Without an error argument, failure details go to a local that is dropped.
    TreeReadError& e = error ? *error : ignored;
    const QByteArray header = ReadLine(file);
    if (header == "<v1.04>")
        return ReadMonitors(file, TreeFormat::current, tree, e);
    if (header == "<v1.03>" || header == "<v1.03.1>")
        return ReadMonitors(file, TreeFormat::v103, tree, e);
    if (header == "<header>")
        return ReadMonitors(file, TreeFormat::header, tree, e);
    // Offset 0 makes ReadTreeFile report that nothing was read.
    return Fail(e, 0,
                header.isEmpty() && file.atEnd() ? QByteArray("the file is empty")
                                                 : Quoted(header) + " is not a header this version reads");
}

bool LoadTree(QFile& file, QByteArray* reason)
{
    const QString path = file.fileName(); // forgotten once open
    QByteArray why;
    const bool loaded = ReadTreeFile(file, path, why);
    // What was not read stays the user's: the first save keeps the file.
    if (loaded)
        MarkReadWhole(path);
    else
        MarkNotReadWhole(path, why);
    // The reason is passed back even on success, when it holds whatever ReadTreeFile left in it.
    if (reason)
        *reason = why;
    return loaded;
}

QString TreeFileNotice()
{
    return UnreadFileNotice(treeFilePath);
}

// Any tree can be written to any path; like TreeFileText, this moves that tree's cursor.
bool WriteTree(const QString& path, Tree& tree)
{
    return WriteWholeFile(path, TreeFileText(tree));
}

bool SaveTree(QString* problem)
{
    // This always saves associationTree to the path given to SetTreeFilePath, and reports trouble
    // through problem.
    return SaveWholeFileLogged(treeFilePath, TreeFileText(associationTree), "Tree", SaveLogStart::Timestamped, problem);
}

void SetTreeFilePath(const QString& path)
{
    treeFilePath = path;
}
