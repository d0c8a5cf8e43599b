#pragma once

#include "core/version.h"

#include <atomic>
#include <cstdint>

class QFile;
class QIODevice;
class QSaveFile;
class QString;

// A setting the GUI thread writes and the loop thread reads without a lock:
// one aligned word, read afresh at each use (relaxed atomics, so a change is
// seen at the loop's next read and the sanitizers see no race).
template <typename T>
class SettingValue
{
public:
    constexpr SettingValue(T value) : value_(value) { }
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

// The eleven settings, holding their defaults from before main() runs.
struct AppSettingsData
{
    SettingValue<std::int32_t> version { programVersion };
    SettingValue<bool> defCPAssocMode { true };          // 1 = Mode-specific, 0 = Global
    SettingValue<bool> loadLinearCurveByDefault { true };
    SettingValue<bool> loadLinearCurveOnExit { true };
    SettingValue<bool> lockLoadedProfiles { true };
    SettingValue<std::uint32_t> pollingPeriod { 1000 };  // milliseconds, 0 … INT32_MAX
    SettingValue<std::int32_t> LUTBitDepth { 0 };        // 0 (no clamp), 8 or 10
    SettingValue<bool> enableTrayIcon { true };
    SettingValue<bool> checkForUpdates { true };
    SettingValue<bool> updateAvailable { false };
    SettingValue<std::uint32_t> runOnStartup { 0 };      // bit 0 start automatically, bit 1 minimise to tray
    SettingValue<bool> publishProfileInForce { true };   // tell colour-managed programs (loop/profilepublisher.h)
};
extern AppSettingsData AppSettings;

// Restores every setting to its default (tests).
void ResetSettingsToDefaults();

// Opens the file (text mode) and applies its entries one by one; true only
// when all eleven keys were read once and nothing failed. An entry that is
// refused (not "key = number", an unknown or repeated key, a value out of
// range) is named in the log and skipped: the entries after it still apply.
// A file that is not a regular file or is absurdly large is not read (the
// log says why). The caller closes the file.
bool LoadSettings(QFile& settingsFile);
// The reading part of LoadSettings, on an open device.
bool ReadSettings(QIODevice& device);
// Writes all eleven values and commits: the previous file is replaced only
// when the whole new one was written. False when the file could not be
// opened, written or put in place (the previous file is then untouched).
bool WriteSettings(QSaveFile& settingsFile);
// The logged save to the file set by SetSettingsFilePath.
void SaveSettings();
// The file SaveSettings writes (start-up points it into the data folder).
void SetSettingsFilePath(const QString& path);
