#include "appsettings.h"

#include "core/activitylog.h"
#include "core/textio.h"
#include "core/version.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <vector>

AppSettingsData AppSettings;

namespace {

QString settingsFilePath;

// Words longer than this are refused: no key is that long, and the word
// buffer of the file's original reader held 1000 bytes.
constexpr int maxWordLength = 999;
// The file the writer makes holds some 300 bytes.
constexpr qint64 maxSettingsFileSize = 64 * 1024;
constexpr int maxRefusalsLogged = 20;

enum class Key
{
    version,
    defCPAssocMode,
    loadLinearCurveByDefault,
    loadLinearCurveOnExit,
    lockLoadedProfiles,
    pollingPeriod,
    LUTBitDepth,
    enableTrayIcon,
    checkForUpdates,
    updateAvailable,
    runOnStartup,
    count
};

// File order.
constexpr const char* keyNames[] = {
    "version",       "defCPAssocMode", "loadLinearCurveByDefault", "loadLinearCurveOnExit", "lockLoadedProfiles",
    "pollingPeriod", "LUTBitDepth",    "enableTrayIcon",           "checkForUpdates",       "updateAvailable",
    "runOnStartup",
};
static_assert(sizeof keyNames / sizeof keyNames[0] == static_cast<std::size_t>(Key::count));

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One whitespace-separated word of the file.
struct Word
{
    QByteArray text; // at most maxWordLength bytes
    bool tooLong = false;
    bool startsLine = false; // the first word on its line
};

// Splits the text into words; trailingBlank tells whether blanks or line ends
// follow the last word (or make up the whole text).
std::vector<Word> SplitWords(const QByteArray& text, bool& trailingBlank)
{
    std::vector<Word> words;
    bool inWord = false;
    bool lineStart = true;
    for (char c : text) {
        if (IsBlank(c)) {
            inWord = false;
            if (c == '\n')
                lineStart = true;
            continue;
        }
        if (!inWord) {
            words.push_back(Word());
            words.back().startsLine = lineStart;
            inWord = true;
            lineStart = false;
        }
        Word& word = words.back();
        if (word.text.size() < maxWordLength)
            word.text.append(c);
        else
            word.tooLong = true;
    }
    trailingBlank = !text.isEmpty() && IsBlank(text.back());
    return words;
}

// A word as it appears in a log line: cut short when it is long, control
// bytes shown as "?".
QByteArray Shown(const Word& word)
{
    constexpr int shownLength = 60;
    QByteArray text = word.text.left(shownLength);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    if (word.text.size() > shownLength || word.tooLong)
        text += "...";
    return text;
}

// A whole word holding an optionally signed decimal that fits 32 bits.
bool ParseValue(const QByteArray& word, std::int32_t& value)
{
    int i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '-' || word[i] == '+'))
        negative = word[i++] == '-';
    if (i == word.size())
        return false;
    long long result = 0;
    for (; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9')
            return false;
        result = result * 10 + (word[i] - '0');
        if (result > 2147483648LL)
            return false;
    }
    if (negative)
        result = -result;
    if (result > 2147483647LL)
        return false;
    value = static_cast<std::int32_t>(result);
    return true;
}

int FindKey(const QByteArray& word)
{
    for (int k = 0; k < static_cast<int>(Key::count); ++k)
        if (word == keyNames[k])
            return k;
    return -1;
}

bool IsFlag(Key key)
{
    switch (key) {
    case Key::defCPAssocMode:
    case Key::loadLinearCurveByDefault:
    case Key::loadLinearCurveOnExit:
    case Key::lockLoadedProfiles:
    case Key::enableTrayIcon:
    case Key::checkForUpdates:
    case Key::updateAvailable:
        return true;
    default:
        return false;
    }
}

bool InRange(Key key, std::int32_t value)
{
    if (IsFlag(key))
        return value == 0 || value == 1;
    switch (key) {
    case Key::pollingPeriod:
        return value >= 0;
    case Key::LUTBitDepth:
        return value == 0 || value == 8 || value == 10;
    case Key::runOnStartup:
        return value >= 0 && value <= 3;
    default:
        return true;
    }
}

void Apply(Key key, std::int32_t value, std::int32_t fileVersion)
{
    switch (key) {
    case Key::version:
        break;
    case Key::defCPAssocMode:
        AppSettings.defCPAssocMode = value != 0;
        break;
    case Key::loadLinearCurveByDefault:
        AppSettings.loadLinearCurveByDefault = value != 0;
        break;
    case Key::loadLinearCurveOnExit:
        AppSettings.loadLinearCurveOnExit = value != 0;
        break;
    case Key::lockLoadedProfiles:
        AppSettings.lockLoadedProfiles = value != 0;
        break;
    case Key::pollingPeriod:
        AppSettings.pollingPeriod = static_cast<std::uint32_t>(value);
        break;
    case Key::LUTBitDepth:
        AppSettings.LUTBitDepth = value;
        break;
    case Key::enableTrayIcon:
        AppSettings.enableTrayIcon = value != 0;
        break;
    case Key::checkForUpdates:
        AppSettings.checkForUpdates = value != 0;
        break;
    case Key::updateAvailable:
        // A found update is only remembered by the version that found it.
        AppSettings.updateAvailable = value == 1 && fileVersion == programVersion;
        break;
    case Key::runOnStartup:
        AppSettings.runOnStartup = static_cast<std::uint32_t>(value);
        break;
    case Key::count:
        break;
    }
}

} // namespace

void ResetSettingsToDefaults()
{
    AppSettings.version = programVersion;
    AppSettings.defCPAssocMode = true;
    AppSettings.loadLinearCurveByDefault = true;
    AppSettings.loadLinearCurveOnExit = true;
    AppSettings.lockLoadedProfiles = true;
    AppSettings.pollingPeriod = 1000;
    AppSettings.LUTBitDepth = 0;
    AppSettings.enableTrayIcon = true;
    AppSettings.checkForUpdates = true;
    AppSettings.updateAvailable = false;
    AppSettings.runOnStartup = 0;
    AppSettings.publishProfileInForce = true;
}

bool ReadSettings(QIODevice& device)
{
    bool seen[static_cast<int>(Key::count)] = {};
    std::int32_t fileVersion = 0;
    bool allRead = true;
    int refused = 0;
    // Every entry that is refused is named in the log (the first few: a file
    // of garbage must not flood it) and keeps the value it had, its default
    // at start-up; the entries after it are still read.
    const auto refuse = [&](const QByteArray& entry, const char* why) {
        allRead = false;
        if (++refused <= maxRefusalsLogged) {
            LogEvent log;
            log << "Refused setting: " << entry << " (" << why << ")" << Eol;
        }
    };

    bool trailingBlank = false;
    const std::vector<Word> words = SplitWords(device.readAll(), trailingBlank);
    std::size_t i = 0;
    while (i < words.size()) {
        const Word& keyWord = words[i];
        const Word* separator = i + 1 < words.size() ? &words[i + 1] : nullptr;
        const Word* valueWord = i + 2 < words.size() ? &words[i + 2] : nullptr;
        std::int32_t value = 0;
        if (keyWord.tooLong || !separator || separator->text != "=" || separator->tooLong || !valueWord
            || valueWord->tooLong || !ParseValue(valueWord->text, value)) {
            // Not "key = number": go on with the next line, where the next
            // entry normally begins.
            const bool hasSeparator = separator && separator->text == "=" && !separator->tooLong;
            const char* why = "not \"key = value\"";
            if (hasSeparator && keyWord.tooLong)
                why = "not a setting of this version";
            else if (hasSeparator)
                why = valueWord ? "the value is not a 32-bit whole number" : "no value";
            refuse(hasSeparator && valueWord ? Shown(keyWord) + " = " + Shown(*valueWord) : Shown(keyWord), why);
            do
                ++i;
            while (i < words.size() && !words[i].startsLine);
            continue;
        }
        i += 3;
        const QByteArray entry = keyWord.text + " = " + valueWord->text;
        const int k = FindKey(keyWord.text);
        if (k < 0) {
            refuse(Shown(keyWord) + " = " + Shown(*valueWord), "not a setting of this version");
            continue;
        }
        const Key key = static_cast<Key>(k);
        if (seen[k]) {
            refuse(entry, "given twice; the first one holds");
            continue;
        }
        if (!InRange(key, value)) {
            refuse(entry, "out of range");
            continue;
        }
        seen[k] = true;
        if (key == Key::version)
            fileVersion = value;
        Apply(key, value, fileVersion);

        LogEvent log;
        log << keyNames[k] << " = ";
        if (key == Key::pollingPeriod)
            log << static_cast<std::uint32_t>(value);
        else
            log << value;
        log << Eol;
    }
    if (refused > maxRefusalsLogged) {
        LogEvent log;
        log << "Refused " << refused - maxRefusalsLogged << " more entries." << Eol;
    }
    // Blanks after the last entry read as one more, empty, entry, which
    // fails the load (the writer never leaves them).
    if (trailingBlank)
        allRead = false;
    for (bool s : seen)
        if (!s)
            return false;
    return allRead;
}

bool LoadSettings(QFile& settingsFile)
{
    QByteArray reason;
    if (!OpenRegularFile(settingsFile, QIODevice::ReadOnly | QIODevice::Text, &reason, maxSettingsFileSize)) {
        if (!reason.isEmpty()) {
            LogEvent log;
            log << reason << Eol;
        }
        return false;
    }
    return ReadSettings(settingsFile);
}

namespace {

QByteArray SettingsText()
{
    const std::int64_t values[] = {
        programVersion,
        AppSettings.defCPAssocMode ? 1 : 0,
        AppSettings.loadLinearCurveByDefault ? 1 : 0,
        AppSettings.loadLinearCurveOnExit ? 1 : 0,
        AppSettings.lockLoadedProfiles ? 1 : 0,
        static_cast<std::uint32_t>(AppSettings.pollingPeriod),
        static_cast<std::int32_t>(AppSettings.LUTBitDepth),
        AppSettings.enableTrayIcon ? 1 : 0,
        AppSettings.checkForUpdates ? 1 : 0,
        AppSettings.updateAvailable ? 1 : 0,
        static_cast<std::int32_t>(AppSettings.runOnStartup),
    };
    QByteArray text;
    for (int k = 0; k < static_cast<int>(Key::count); ++k) {
        if (k > 0)
            text += '\n';
        text += keyNames[k];
        text += " = ";
        text += QByteArray::number(static_cast<qlonglong>(values[k]));
    }
    return text;
}

} // namespace

bool WriteSettings(QSaveFile& settingsFile)
{
    return WriteWholeFile(settingsFile, SettingsText());
}

void SaveSettings()
{
    LogEvent log;
    log << "Saving Settings...\n" << Flush;
    QSaveFile file(settingsFilePath);
    QByteArray reason;
    const bool saved = WriteWholeFile(file, SettingsText(), &reason);
    log << (saved ? "Successfully saved Settings.\n" : "Failed to save Settings.\n");
    if (!reason.isEmpty())
        log << reason << "\n";
    log << Flush;
    log << "\n" << Flush;
}

void SetSettingsFilePath(const QString& path)
{
    settingsFilePath = path;
}
