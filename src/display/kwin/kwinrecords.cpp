/*
 * Turns the records of outputs whose colour profile the program changed into line-based text, and
 * reads them back. RecordText writes the version line and a comment, then each record as an
 * "output" line followed by its entries, with every value passed through Escaped. ReadRecords
 * splits the text into lines, checks the version line and gathers each record's entries into a
 * Reading through Take. A new "output" line, or the end of the text, hands that Reading to Finish,
 * which keeps the record or turns its first fault into a sentence in problems. A faulty record is
 * dropped whole while the records after it are still read.
 */
#include "kwinrecords.h"

#include "core/textio.h"

#include <QByteArray>

#include <cstddef>
#include <string_view>

namespace kwin {

namespace {

const std::string versionLine = "Rampkeeper KWin output settings, version 1";
// A third rampkeeper-profile line in one record makes Take fault that record.
constexpr std::size_t maxPaths = 2; // ours: the one set, and the one being set

const char* const hex = "0123456789ABCDEF";

// A value on its line: control bytes and "%" as "%XX", so that no path can
// end its line early.
std::string Escaped(const std::string& value)
{
    // Each escaped byte becomes "%" and two uppercase hex digits, so "a%b" followed by a newline
    // is written "a%25b%0A", and the newline can never split the entry.
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// Takes lowercase digits as well, though Escaped writes only uppercase; -1 marks a byte that is
// not a hex digit.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// False for a "%" not followed by two hex digits, for a NUL byte, and for
// a control byte not written as "%XX" (no record of ours has one).
bool Unescaped(std::string_view value, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7f)
            return false;
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // A "%" needs two bytes after it: for "%4", i is 0 and the size is 2, so 0 + 2 >= 2
        // rejects it, while "%41" passes.
        if (i + 2 >= value.size())
            return false;
        const int high = HexDigit(value[i + 1]);
        const int low = HexDigit(value[i + 2]);
        // "%00" is refused, so no value read back ever holds a NUL byte.
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment then moves past the last of them.
        i += 2;
    }
    return true;
}

void Line(std::string& text, const char* key, const std::string& value)
{
    text += key;
    text += ' ';
    text += Escaped(value);
    text += '\n';
}

// Text from the file goes through Abridged with a limit of 60 before it is put into a problem
// sentence.
std::string Shown(std::string_view text)
{
    return Abridged(QByteArray(text.data(), static_cast<qsizetype>(text.size())), 60).toStdString();
}

// One record as it is read: which entries came, and the first fault.
struct Reading
{
    OutputRecord record;
    // 0 means no record is open. Line numbers count from 1, so an open record never has 0 here.
    std::size_t firstLine = 0;
    bool monitorId = false, monitorKey = false, monitorName = false, ownProfile = false;
    std::string fault; // empty while the record is sound
};

void Finish(Reading& reading, std::vector<OutputRecord>& records, std::vector<std::string>& problems)
{
    if (reading.firstLine == 0)
        return;
    // Only the first missing entry in this order is named: a record lacking both monitor-key and
    // own-profile is reported as having no monitor-key line.
    const char* missing = !reading.monitorId ? "monitor-id"
        : !reading.monitorKey                ? "monitor-key"
        : !reading.monitorName               ? "monitor-name"
        : !reading.ownProfile                ? "own-profile"
        : reading.record.ours.empty()        ? "rampkeeper-profile"
                                             : nullptr;
    // A fault found earlier while reading takes precedence over a missing entry.
    if (reading.fault.empty() && missing)
        reading.fault = std::string("it has no ") + missing + " line";
    if (reading.fault.empty()) {
        records.push_back(reading.record);
    } else {
        problems.push_back("The record of output " + Shown(reading.record.key.output) + " (line "
                           + std::to_string(reading.firstLine) + ") is ignored: " + reading.fault + ".");
    }
    // The reset leaves firstLine at 0, so a second call without a new "output" line does nothing.
    reading = Reading {};
}

// Takes one "key value" line into the record; a fault names what was wrong.
void Take(Reading& reading, std::string_view key, const std::string& value, std::size_t number)
{
    const std::string at = " on line " + std::to_string(number);
    OutputRecord& record = reading.record;
    if (key == "monitor-id") {
        record.key.monitorId = value;
        reading.monitorId = true;
    } else if (key == "monitor-key") {
        record.key.monitorKey = value;
        reading.monitorKey = true;
    } else if (key == "monitor-name") {
        record.key.monitorName = value;
        reading.monitorName = true;
    } else if (key == "own-profile") {
        record.own.path = value;
        reading.ownProfile = true;
    } else if (key == "own-source") {
        // Only the sources KWin names: another number would be a protocol
        // error when it is handed back.
        if (value != "0" && value != "1" && value != "2") {
            reading.fault = "own-source " + Shown(value) + at + " is not 0, 1 or 2";
            return;
        }
        // The check above allows only one of three one-byte values, so value[0] - '0' is 0, 1 or
        // 2.
        record.own.source = static_cast<std::uint32_t>(value[0] - '0');
        record.own.sourceKnown = true;
    } else if (key == "rampkeeper-profile") {
        // An empty path, or a third path once maxPaths are held, faults the record.
        if (value.empty() || record.ours.size() >= maxPaths) {
            reading.fault = value.empty() ? "an empty rampkeeper-profile" + at : "too many rampkeeper-profile lines";
            return;
        }
        record.ours.push_back(value);
    } else {
        // An unknown key faults the whole record, not just this line.
        reading.fault = "line " + std::to_string(number) + " (" + Shown(key) + ") is not an entry of such a record";
    }
}

} // namespace

std::string RecordText(const std::vector<OutputRecord>& records)
{
    std::string text = versionLine + "\n";
    text += "# Each KDE output's own colour profile from before Rampkeeper changed it, kept until it is given back.\n";
    for (const OutputRecord& record : records) {
        text += '\n';
        Line(text, "output", record.key.output);
        Line(text, "monitor-id", record.key.monitorId);
        Line(text, "monitor-key", record.key.monitorKey);
        Line(text, "monitor-name", record.key.monitorName);
        Line(text, "own-profile", record.own.path);
        // Written only when known, so a record read back keeps sourceKnown false where KWin named
        // no source.
        if (record.own.sourceKnown)
            Line(text, "own-source", std::to_string(record.own.source));
        for (const std::string& path : record.ours)
            Line(text, "rampkeeper-profile", path);
    }
    return text;
}

std::vector<OutputRecord> ReadRecords(const std::string& text, std::vector<std::string>& problems)
{
    std::vector<OutputRecord> records;
    std::string_view rest(text);
    std::size_t number = 0;
    Reading reading;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline is still read, and a final newline adds no empty line to
        // the count.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        ++number;
        // Lines ending in CR LF read the same as lines ending in LF.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (number == 1) {
            if (line != versionLine) {
                problems.push_back("Its first line is \"" + Shown(line) + "\", not \"" + versionLine
                                   + "\": it is not a record this version of Rampkeeper reads.");
                return {};
            }
            continue;
        }
        if (line.empty() || line.front() == '#')
            continue;
        // The key runs up to the first space and the value is everything after it, spaces
        // included: "monitor-name DELL U2720Q" gives the value "DELL U2720Q". A line with no space
        // gives an empty value.
        const std::size_t blank = line.find(' ');
        const std::string_view key = line.substr(0, blank);
        const std::string_view raw = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        std::string value;
        const bool readable = Unescaped(raw, value);
        if (key == "output") {
            // An "output" line closes the record before it, then opens its own even when its name
            // is faulty, so the lines that follow still belong to a record.
            Finish(reading, records, problems);
            reading.firstLine = number;
            reading.record.key.output = value;
            if (!readable || value.empty())
                reading.fault = "its output's name is empty or unreadable";
            continue;
        }
        if (reading.firstLine == 0) {
            problems.push_back("Line " + std::to_string(number) + " (" + Shown(line)
                               + ") is outside any record and is ignored.");
            continue;
        }
        // Once a record has a fault, its later lines are skipped, so only its first fault is
        // reported.
        if (!reading.fault.empty())
            continue;
        if (!readable)
            reading.fault = "line " + std::to_string(number)
                + " has a control byte, or a \"%\" that is not followed by a byte in hex";
        else
            Take(reading, key, value, number);
    }
    // The last record has no following "output" line to close it.
    Finish(reading, records, problems);
    return records;
}

} // namespace kwin
