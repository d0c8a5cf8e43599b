#pragma once

// What the KWin backend keeps on disk of the outputs it changed. KWin keeps
// an output's colour profile across its own restarts, so a run of the
// program that ends without giving an output its own setting back (a crash,
// a kill, a session that ends first, an output unplugged at the exit) would
// leave the program's profile there for good, and the next run would take
// it for the user's own. So before its first change to an output the
// program records the output's own setting in KWinOutputs.txt in the data
// folder, and removes the record once that setting is back. The text and
// its reading are here, plain C++ over the bytes (fuzz/fuzz_kwinrecords.cpp);
// the file's handling is KWinDisplay's (kwinrecordfile.cpp).
//
// The file, text, one entry a line ("key value"), records one after the
// other, each starting with its "output" line:
//
//   Rampkeeper KWin output settings, version 1
//   output DP-1
//   monitor-id MONITOR\DEL4058\{4D36E96E-E325-11CE-BFC1-08002BE10318}\0000
//   monitor-key ABC123
//   monitor-name DELL U2720Q
//   own-profile /home/ann/.local/share/icc/Dell.icc
//   own-source 1
//   rampkeeper-profile /home/ann/.local/share/rampkeeper/Profiles/RED tint.icc
//
// own-profile is empty for none; own-source (0 sRGB, 1 ICC profile, 2 EDID)
// is left out where KWin did not name one. Values are the bytes as they
// are, except that a control byte and "%" are written "%XX". Blank lines and
// lines starting with "#" are skipped.

#include <cstdint>
#include <string>
#include <vector>

namespace kwin {

// What an output had, or has, as its colour profile: the ICC file's path
// and where KWin takes the profile from.
struct ProfileSetting
{
    std::string path; // empty: none
    // KWin's color_profile_source: 0 sRGB, 1 ICC profile, 2 EDID.
    std::uint32_t source = 0;
    bool sourceKnown = false;
};

// A monitor on an output: the output's name and the monitor's identity as
// the display records carry it (DeviceID, DeviceKey, DeviceString).
struct OutputKey
{
    std::string output;
    std::string monitorId;
    std::string monitorKey;
    std::string monitorName;

    bool SameMonitor(const OutputKey& other) const
    {
        return monitorId == other.monitorId && monitorKey == other.monitorKey && monitorName == other.monitorName;
    }
    bool operator==(const OutputKey& other) const { return output == other.output && SameMonitor(other); }
};

// One output the program changed.
struct OutputRecord
{
    OutputKey key;
    ProfileSetting own; // before the program's first change
    // The program's profiles the output may hold: the one it set and, while
    // it sets another, that one too. Set with the colour source ICC.
    std::vector<std::string> ours;
};

// The file's name in the data folder, and the largest file read.
constexpr const char* recordFileName = "KWinOutputs.txt";
constexpr std::int64_t maxRecordFileSize = 64 * 1024;

// The file's text for the records (the version line alone for none).
std::string RecordText(const std::vector<OutputRecord>& records);

// The records text holds. What it cannot take adds a sentence to problems
// and is skipped: a record with a line it does not know or without an entry
// it needs, or the whole text when its first line is not the version line
// above (another program's file, or a later version's).
std::vector<OutputRecord> ReadRecords(const std::string& text, std::vector<std::string>& problems);

} // namespace kwin
