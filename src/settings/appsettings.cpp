#include "appsettings.h"

#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "core/textio.h"
#include "core/version.h"

#include <QByteArray>
#include <QFile>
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

// What the reader and the writer need of a key, built from the table.
struct KeyInfo
{
    const char* name;
    SettingRange range;
    SettingLoad load;
    void (*set)(std::int32_t value); // a value within range
    std::int64_t (*get)();
};

// clang-format off
constexpr KeyInfo keys[] = {
#define RK_KEY_INFO(key, type, byDefault, range, load)                                                                 \
    { #key, range, load,                                                                                               \
      [](std::int32_t value) { AppSettings.key = static_cast<type>(value); },                                          \
      [] { return static_cast<std::int64_t>(static_cast<type>(AppSettings.key)); } },
    RK_SETTINGS(RK_KEY_INFO)
#undef RK_KEY_INFO
};
// clang-format on
constexpr int keyCount = static_cast<int>(SettingKey::count);
static_assert(sizeof keys / sizeof keys[0] == keyCount);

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
    return Abridged(word.text, 60); // a word that is too long holds more than that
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

int FindKey(const QByteArray& word, const KeyInfo* keyTable, int tableSize)
{
    for (int k = 0; k < tableSize; ++k)
        if (word == keyTable[k].name)
            return k;
    return -1;
}

} // namespace

void ResetSettingsToDefaults()
{
#define RK_RESET_SETTING(key, type, byDefault, range, load) AppSettings.key = byDefault;
    RK_SETTINGS(RK_RESET_SETTING)
#undef RK_RESET_SETTING
}

QByteArray SettingEntry(SettingKey key, std::int64_t value)
{
    return keys[static_cast<int>(key)].name + QByteArrayLiteral(" = ")
        + QByteArray::number(static_cast<qlonglong>(value));
}

QByteArray SettingEntry(SettingKey key)
{
    return SettingEntry(key, keys[static_cast<int>(key)].get());
}

namespace {

// The reader of both key files: every entry "key = value" of keyTable.
// mainFile: Settings.txt, whose version and updateAvailable are special.
bool ReadKeyFile(QIODevice& device, const KeyInfo* keyTable, int tableSize, bool mainFile, int* refusedCount)
{
    std::vector<bool> seen(static_cast<std::size_t>(tableSize), false);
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
        const int k = FindKey(keyWord.text, keyTable, tableSize);
        if (k < 0) {
            refuse(Shown(keyWord) + " = " + Shown(*valueWord), "not a setting of this version");
            continue;
        }
        if (seen[k]) {
            refuse(entry, "given twice; the first one holds");
            continue;
        }
        if (!keyTable[k].range.Contains(value)) {
            refuse(entry, "out of range");
            continue;
        }
        seen[k] = true;
        const SettingKey key = static_cast<SettingKey>(mainFile ? k : keyCount);
        if (key == SettingKey::version) {
            // Read to judge updateAvailable by, never kept: a save writes
            // this program's version.
            fileVersion = value;
        } else if (key == SettingKey::updateAvailable) {
            // A found update is only remembered by the version that found it.
            AppSettings.updateAvailable = value == 1 && fileVersion == programVersion;
        } else {
            keyTable[k].set(value);
        }
        LogEvent log;
        log << keyTable[k].name << " = " << QByteArray::number(value) << Eol;
    }
    if (refused > maxRefusalsLogged) {
        LogEvent log;
        log << "Refused " << refused - maxRefusalsLogged << " more entries." << Eol;
    }
    if (refusedCount)
        *refusedCount = refused;
    // In Settings.txt, blanks after the last entry read as one more, empty,
    // entry, which fails the load (the writer never leaves them). A file of
    // the night light's, typed by hand, may end in a line end.
    if (trailingBlank && mainFile)
        allRead = false;
    for (int k = 0; k < tableSize; ++k)
        if (!seen[static_cast<std::size_t>(k)] && keyTable[k].load == SettingLoad::Required)
            return false;
    return allRead;
}

} // namespace

bool ReadSettings(QIODevice& device, int* refusedCount)
{
    return ReadKeyFile(device, keys, keyCount, true, refusedCount);
}

namespace {

bool LoadKeyFile(QFile& settingsFile, const KeyInfo* keyTable, int tableSize, bool mainFile)
{
    const QString path = settingsFile.fileName(); // forgotten once open
    QByteArray reason;
    if (!OpenDataFile(settingsFile, QIODevice::ReadOnly | QIODevice::Text, &reason, maxSettingsFileSize)) {
        if (!reason.isEmpty()) {
            LogEvent log;
            log << reason << Eol;
        }
        // Refused as a whole: the next save keeps it first.
        MarkNotReadWhole(path, reason.isEmpty() ? path.toLocal8Bit() + " cannot be opened." : reason);
        return false;
    }
    int refused = 0;
    const bool loaded = ReadKeyFile(settingsFile, keyTable, tableSize, mainFile, &refused);
    // A missing key or a trailing line end loses nothing; a refused entry
    // would be gone after the save.
    if (refused > 0) {
        MarkNotReadWhole(path,
                         path.toLocal8Bit() + ": " + QByteArray::number(refused)
                             + (refused == 1 ? " entry was" : " entries were") + " refused.");
    } else {
        MarkReadWhole(path);
    }
    return loaded;
}

} // namespace

bool LoadSettings(QFile& settingsFile)
{
    return LoadKeyFile(settingsFile, keys, keyCount, true);
}

namespace {

QByteArray KeyFileText(const KeyInfo* keyTable, int tableSize)
{
    QByteArray text;
    for (int k = 0; k < tableSize; ++k) {
        if (k > 0)
            text += '\n';
        text += keyTable[k].name + QByteArrayLiteral(" = ")
            + QByteArray::number(static_cast<qlonglong>(keyTable[k].get()));
    }
    return text;
}

QByteArray SettingsText()
{
    return KeyFileText(keys, keyCount);
}

} // namespace

bool WriteSettings(const QString& path)
{
    return WriteWholeFile(path, SettingsText());
}

bool SaveSettings(QString* problem)
{
    return SaveWholeFileLogged(settingsFilePath, SettingsText(), "Settings", SaveLogStart::Plain, problem);
}

void SetSettingsFilePath(const QString& path)
{
    settingsFilePath = path;
}

// ------------------------------------------------------------ NightLight.txt

NightSettingsData NightSettings;

namespace {

QString nightSettingsFilePath;

// clang-format off
constexpr KeyInfo nightKeys[] = {
#define RK_NIGHT_KEY_INFO(key, type, byDefault, range, load)                                                           \
    { #key, range, load,                                                                                               \
      [](std::int32_t value) { NightSettings.key = static_cast<type>(value); },                                        \
      [] { return static_cast<std::int64_t>(static_cast<type>(NightSettings.key)); } },
    RK_NIGHT_SETTINGS(RK_NIGHT_KEY_INFO)
#undef RK_NIGHT_KEY_INFO
};
// clang-format on
constexpr int nightKeyCount = sizeof nightKeys / sizeof nightKeys[0];

} // namespace

void ResetNightSettingsToDefaults()
{
#define RK_RESET_NIGHT_SETTING(key, type, byDefault, range, load) NightSettings.key = byDefault;
    RK_NIGHT_SETTINGS(RK_RESET_NIGHT_SETTING)
#undef RK_RESET_NIGHT_SETTING
}

bool ReadNightSettings(QIODevice& device, int* refusedCount)
{
    return ReadKeyFile(device, nightKeys, nightKeyCount, false, refusedCount);
}

bool LoadNightSettings(QFile& file)
{
    return LoadKeyFile(file, nightKeys, nightKeyCount, false);
}

QByteArray NightSettingsText()
{
    return KeyFileText(nightKeys, nightKeyCount);
}

bool SaveNightSettings(QString* problem)
{
    return SaveWholeFileLogged(nightSettingsFilePath, NightSettingsText(), "Night light settings", SaveLogStart::Plain,
                               problem);
}

void SetNightSettingsFilePath(const QString& path)
{
    nightSettingsFilePath = path;
}

QString SettingsFileNotice()
{
    const QString notice = UnreadFileNotice(settingsFilePath);
    if (notice.isEmpty())
        return notice;
    return notice + QStringLiteral(" The settings it held that were not read are at their defaults.");
}
