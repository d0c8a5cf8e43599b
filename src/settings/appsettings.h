#pragma once

#include "core/version.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

class QByteArray;
class QFile;
class QIODevice;
class QString;

// A setting the GUI thread writes and the loop thread reads without a lock:
// one aligned word, read afresh at each use (relaxed atomics, so a change is
// seen at the loop's next read and the sanitizers see no race).
template <typename T> class SettingValue
{
public:
    constexpr SettingValue(T value)
        : value_(value)
    { }
    operator T() const { return value_.load(std::memory_order_relaxed); }
    SettingValue& operator=(T value)
    {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    SettingValue(const SettingValue&) = delete;
    SettingValue& operator=(const SettingValue&) = delete;

private:
    std::atomic<T> value_;
};

// The values Settings.txt may give a key; the reader refuses any other.
struct SettingRange
{
    std::int32_t min = INT32_MIN;
    std::int32_t max = INT32_MAX;
    // When count > 0, only these values (all within min … max).
    std::int32_t only[3] = {};
    int count = 0;

    constexpr bool Contains(std::int32_t value) const
    {
        if (value < min || value > max)
            return false;
        for (int i = 0; i < count; ++i)
            if (only[i] == value)
                return true;
        return count == 0;
    }
};

namespace valid {
constexpr SettingRange Any {};
constexpr SettingRange Flag { 0, 1 };
constexpr SettingRange Between(std::int32_t min, std::int32_t max)
{
    return { min, max };
}
constexpr SettingRange OneOf(std::int32_t a, std::int32_t b, std::int32_t c)
{
    return { std::min({ a, b, c }), std::max({ a, b, c }), { a, b, c }, 3 };
}
} // namespace valid

// What a file that lacks a key means. Required: the load fails, which is
// logged and answered by a rewrite. Optional: the key keeps its default and
// the load still succeeds, for a key added after files without it were
// written.
enum class SettingLoad
{
    Required,
    Optional
};

// Every setting, once, in Settings.txt's order: its key (the word in the file
// and the field of AppSettings), the field's type, its default, the values the
// file may give it, and whether a file must have it. The reader, the writer,
// the reset and the log lines all work from this table.
// clang-format off
#define RK_SETTINGS(KEY)                                                                                               \
    KEY(version,                  std::int32_t,  programVersion, valid::Any,                   SettingLoad::Required)  \
    /* 1 = Mode-specific, 0 = Global */                                                                                \
    KEY(defCPAssocMode,           bool,          true,           valid::Flag,                  SettingLoad::Required)  \
    KEY(loadLinearCurveByDefault, bool,          true,           valid::Flag,                  SettingLoad::Required)  \
    KEY(loadLinearCurveOnExit,    bool,          true,           valid::Flag,                  SettingLoad::Required)  \
    KEY(lockLoadedProfiles,       bool,          true,           valid::Flag,                  SettingLoad::Required)  \
    /* milliseconds */                                                                                                 \
    KEY(pollingPeriod,            std::uint32_t, 1000,           valid::Between(0, INT32_MAX), SettingLoad::Required)  \
    /* 0 (no clamp), 8 or 10 bits */                                                                                   \
    KEY(LUTBitDepth,              std::int32_t,  0,              valid::OneOf(0, 8, 10),       SettingLoad::Required)  \
    KEY(enableTrayIcon,           bool,          true,           valid::Flag,                  SettingLoad::Required)  \
    KEY(checkForUpdates,          bool,          true,           valid::Flag,                  SettingLoad::Required)  \
    KEY(updateAvailable,          bool,          false,          valid::Flag,                  SettingLoad::Required)  \
    /* bit 0 start automatically, bit 1 minimise to tray */                                                            \
    KEY(runOnStartup,             std::uint32_t, 0,              valid::Between(0, 3),         SettingLoad::Required)  \
    /* tell colour-managed programs which profile is in force */                                                       \
    KEY(publishProfileInForce,    bool,          true,           valid::Flag,                  SettingLoad::Optional)
// clang-format on

// clang-format off
enum class SettingKey
{
#define RK_SETTING_ENUM(key, type, byDefault, range, load) key,
    RK_SETTINGS(RK_SETTING_ENUM)
#undef RK_SETTING_ENUM
    count
};
// clang-format on

// The settings, holding their defaults from before main() runs.
struct AppSettingsData
{
#define RK_SETTING_FIELD(key, type, byDefault, range, load) SettingValue<type> key { byDefault };
    RK_SETTINGS(RK_SETTING_FIELD)
#undef RK_SETTING_FIELD
};
extern AppSettingsData AppSettings;

// Restores every setting to its default (tests).
void ResetSettingsToDefaults();

// "key = value", as the reader, the writer and the settings window put a
// setting in the log and the file.
QByteArray SettingEntry(SettingKey key, std::int64_t value);
// The same for the setting's current value.
QByteArray SettingEntry(SettingKey key);

// Opens the file (text mode) and applies its entries one by one; true only
// when every required key was read once and nothing failed. An entry that is
// refused (not "key = number", an unknown or repeated key, a value out of
// range) is named in the log and skipped: the entries after it still apply.
// A file that is not a regular file or is absurdly large is not read (the
// log says why). A file refused as a whole, or with an entry refused, is
// marked as not read whole (MarkNotReadWhole): the first save over it keeps
// its bytes beside it. The caller closes the file.
bool LoadSettings(QFile& settingsFile);
// The reading part of LoadSettings, on an open device; refusedCount (when
// given) receives how many entries were refused.
bool ReadSettings(QIODevice& device, int* refusedCount = nullptr);
// Writes every value and commits: the previous file is replaced only
// when the whole new one was written. False when the file could not be
// opened, written or put in place (the previous file is then untouched).
bool WriteSettings(const QString& path);
// The logged save to the file set by SetSettingsFilePath. False when the
// file was not replaced; problem then names the file and why, for the user.
bool SaveSettings(QString* problem = nullptr);
// The file SaveSettings writes (start-up points it into the data folder).
void SetSettingsFilePath(const QString& path);

// The night light's settings. They live in a file of their own beside
// Settings.txt (NightLight.txt, same "key = value" form and the same reader):
// an older Rampkeeper refuses keys it does not know in Settings.txt and
// rewrites the file without them, but never reads this one.
// clang-format off
#define RK_NIGHT_SETTINGS(KEY)                                                                                         \
    KEY(nightLight,            bool,         false, valid::Flag,                   SettingLoad::Optional)              \
    /* 0 always, 1 from-to times, 2 sunset to sunrise */                                                               \
    KEY(nightLightSchedule,    std::int32_t, 1,     valid::Between(0, 2),          SettingLoad::Optional)              \
    /* kelvin at night */                                                                                              \
    KEY(nightLightTemperature, std::int32_t, 4000,  valid::Between(1000, 6500),    SettingLoad::Optional)              \
    /* local clock time, minutes after midnight */                                                                     \
    KEY(nightLightFrom,        std::int32_t, 1200,  valid::Between(0, 1439),       SettingLoad::Optional)              \
    KEY(nightLightTo,          std::int32_t, 360,   valid::Between(0, 1439),       SettingLoad::Optional)              \
    /* ten-thousandths of a degree, north and east positive */                                                         \
    KEY(nightLightLatitude,    std::int32_t, 0,     valid::Between(-900000, 900000),   SettingLoad::Optional)          \
    KEY(nightLightLongitude,   std::int32_t, 0,     valid::Between(-1800000, 1800000), SettingLoad::Optional)          \
    /* minutes at each end of the night */                                                                             \
    KEY(nightLightFade,        std::int32_t, 30,    valid::Between(0, 180),        SettingLoad::Optional)
// clang-format on

struct NightSettingsData
{
#define RK_NIGHT_SETTING_FIELD(key, type, byDefault, range, load) SettingValue<type> key { byDefault };
    RK_NIGHT_SETTINGS(RK_NIGHT_SETTING_FIELD)
#undef RK_NIGHT_SETTING_FIELD
};
extern NightSettingsData NightSettings;

void ResetNightSettingsToDefaults();
// As ReadSettings and LoadSettings, for NightLight.txt. Every key may be
// missing (it keeps its default).
bool ReadNightSettings(QIODevice& device, int* refusedCount = nullptr);
bool LoadNightSettings(QFile& file);
QByteArray NightSettingsText();
bool SaveNightSettings(QString* problem = nullptr);
void SetNightSettingsFilePath(const QString& path);

// For the window: why the Settings.txt of SetSettingsFilePath was not read
// whole and where its bytes are kept; empty when it was read whole.
QString SettingsFileNotice();
