#include "appsettings.h"

#include "app/activitylog.h"
#include "app/textio.h"
#include "app/version.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

AppSettingsData AppSettings;

namespace {

QString settingsFilePath;

// Words longer than this are refused: no key is that long, and the word
// buffer of the file's original reader held 1000 bytes.
constexpr int maxWordLength = 999;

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

// Reads one whitespace-separated word: skips blanks and line ends, then takes
// everything up to the next one (which is consumed) or the end of the data.
// False when the word is longer than maxWordLength.
bool ReadWord(QIODevice& device, QByteArray& word)
{
    word.clear();
    char c;
    while (device.getChar(&c)) {
        if (!IsBlank(c)) {
            word.append(c);
            break;
        }
    }
    while (device.getChar(&c)) {
        if (IsBlank(c)) {
            // Left unread: after the last entry, a trailing blank is still
            // "text left" and starts one more (empty) entry.
            device.ungetChar(c);
            break;
        }
        if (word.size() == maxWordLength)
            return false;
        word.append(c);
    }
    return true;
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
}

bool ReadSettings(QIODevice& device)
{
    bool seen[static_cast<int>(Key::count)] = {};
    std::int32_t fileVersion = 0;
    QByteArray keyWord, separator, valueWord;

    // Runs while anything is left, blanks included: a trailing line end makes
    // one more, empty, entry, whose missing "=" fails the load.
    while (!device.atEnd()) {
        if (!ReadWord(device, keyWord) || !ReadWord(device, separator))
            return false;
        if (separator != "=")
            return false;
        std::int32_t value = 0;
        if (!ReadWord(device, valueWord) || !ParseValue(valueWord, value))
            return false;
        const int k = FindKey(keyWord);
        if (k < 0 || seen[k])
            return false;
        seen[k] = true;
        const Key key = static_cast<Key>(k);
        if (!InRange(key, value))
            return false;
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
    for (bool s : seen)
        if (!s)
            return false;
    return true;
}

bool LoadSettings(QFile& settingsFile)
{
    if (!settingsFile.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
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
    const bool saved = WriteSettings(file);
    log << (saved ? "Successfully saved Settings.\n" : "Failed to save Settings.\n") << Flush;
    log << "\n" << Flush;
}

void SetSettingsFilePath(const QString& path)
{
    settingsFilePath = path;
}
