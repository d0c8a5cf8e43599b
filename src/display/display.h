#pragma once

#include "ramps/gammaramp.h"
#include "ramps/winrecords.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// A device context: what CreateContext returned for one monitor, handed back
// to the gamma calls. Opaque; logged as a pointer.
using DeviceContextHandle = void*;

// A thread's subscription to changes of the display configuration (monitors
// attached or detached, modes, positions, identities). Made by
// DisplayInterface::Watch on one thread and used only there.
class DisplayWatch
{
public:
    virtual ~DisplayWatch() = default;
    // A descriptor that turns readable when news may have arrived; -1 while
    // the watch hears nothing (no server): the caller then polls at its period.
    virtual int Descriptor() = 0;
    // Reads everything that arrived, without blocking: true when the display
    // configuration changed since the last call. Call it once before the
    // first wait on Descriptor() and then whenever the descriptor turned
    // readable: nothing is held back between calls where poll() cannot see it.
    virtual bool TakeChanges() = 0;
};

// A place where colour-managed programs look for the profile that describes
// a monitor. On X: a RandR output's property (adapter the output's name), or
// one of the root window's (adapter empty); name is the property's,
// "_ICC_PROFILE", "_ICC_PROFILE_1" ….
struct ProfilePlace
{
    std::string adapter;
    std::string name;

    // The adapters' own places first, the screen's after them.
    bool operator<(const ProfilePlace& other) const
    {
        if (adapter.empty() != other.adapter.empty())
            return other.adapter.empty();
        return std::tie(adapter, name) < std::tie(other.adapter, other.name);
    }
    bool operator==(const ProfilePlace& other) const { return adapter == other.adapter && name == other.name; }
};
// For the log: "_ICC_PROFILE of DUMMY0", "_ICC_PROFILE_1 of the root window".
std::string PlaceText(const ProfilePlace& place);

// Tells bytes apart without keeping them: their count and a 64-bit hash
// (FNV-1a). Equal fingerprints are taken as equal bytes.
struct ProfileFingerprint
{
    std::uint64_t size = 0;
    std::uint64_t hash = 0;

    bool operator==(const ProfileFingerprint& other) const { return size == other.size && hash == other.hash; }
    bool operator!=(const ProfileFingerprint& other) const { return !(*this == other); }
};
ProfileFingerprint FingerprintOf(std::string_view bytes);

// A profile place an earlier run left published (ClearAbandonedProfiles).
struct AbandonedProfile
{
    ProfilePlace place;
    long long process = 0; // the run that published it
    bool removed = false; // false: another program's bytes are there now, left alone
};

// What a profile place holds now, measured against the bytes expected there.
enum class PlaceHolds
{
    Nothing, // no such property
    Expected, // exactly the expected bytes, as a profile (8-bit CARDINAL)
    SomethingElse,
    Unknown, // could not be read (no server, no such output)
};

// The five display operations the program needs, in the shape of the Windows
// calls it was first written against. One implementation per platform (X11
// RandR, Win32) plus an in-memory one in the tests. Every operation may be
// called from the GUI thread and the loop thread at the same time.
class DisplayInterface
{
public:
    virtual ~DisplayInterface() = default;

    // deviceName null: the adapter at index. deviceName an adapter's name:
    // that adapter's monitor at index. False when there is none at index.
    virtual bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out) = 0;

    // The adapter's mode at index, or its current mode for
    // enumCurrentSettings. False when there is none.
    virtual bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out) = 0;

    // A device context for the adapter's display. May return a handle that
    // later gamma calls fail on; never throws.
    virtual DeviceContextHandle CreateContext(const char* deviceName) = 0;
    // Releases a handle CreateContext returned (null is ignored).
    virtual void ReleaseContext(DeviceContextHandle dc) = 0;

    virtual bool GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block) = 0;
    virtual bool SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block) = 0;

    // The gamma table the context's ramps go to now. Contexts with the same
    // nonzero value drive one table (mirrored outputs on one CRTC); 0 when
    // the backend cannot tell, or the context reaches no table.
    virtual std::uintptr_t GammaTableOf(DeviceContextHandle /*dc*/) { return 0; }

    // False when ramps cannot be read back at all (a Wayland compositor holds
    // the table and keeps every other program off it): a load then counts as
    // done when the set succeeded, and the lock check has nothing to read.
    virtual bool CanReadGamma() const { return true; }

    // Starts watching for display changes on the calling thread. While the
    // watch lives, that thread's enumerations may answer from what it
    // enumerated last until the watch reports a change. Null when the backend
    // cannot tell when its displays change: the caller polls.
    virtual std::unique_ptr<DisplayWatch> Watch() { return nullptr; }

    // For a thread with a watch: when its display configuration is still the
    // one it enumerated last (no change reported, no reconnect, the safety
    // interval not passed), fetches every active gamma table in one read,
    // which the thread's next ramp reads answer from, and returns true. False
    // when the thread has to enumerate again first; always false without a
    // watch.
    virtual bool FetchGammaIfUnchanged() { return false; }
    // The same answer for a caller that reads no tables (a desktop that
    // loads profiles itself lists its monitors through one of these): a
    // backend that fetches tables there answers without.
    virtual bool ConfigurationUnchanged() { return FetchGammaIfUnchanged(); }

    // Telling colour-managed programs which profile describes a monitor. The
    // backends that cannot (the in-memory one, Win32) keep the defaults: no
    // places, nothing published. Which profile goes where, and what is
    // ours, the caller keeps (loop/profilepublisher.h).

    // The places where programs look for the profile of the monitor on the
    // adapter now, in the layout of this moment: on X its output's
    // _ICC_PROFILE and, for the first output of each monitor the screen
    // counts, the root window's property of that number.
    virtual std::vector<ProfilePlace> ProfilePlaces(const char* /*deviceName*/) { return {}; }
    // Reads the place, no further than the expected size needs.
    virtual PlaceHolds CheckProfilePlace(const ProfilePlace& /*place*/, const ProfileFingerprint& /*expected*/)
    {
        return PlaceHolds::Unknown;
    }
    // Puts the profile's bytes, unchanged, into the place (as many requests
    // as the server's request size needs). False when the server refused.
    virtual bool PublishProfile(const ProfilePlace& /*place*/, std::string_view /*profile*/) { return false; }
    // Removes the place's property; true also when there was none.
    virtual bool WithdrawProfile(const ProfilePlace& /*place*/) { return false; }
    // Profiles an earlier run published and left behind (it ended without
    // withdrawing them: a crash, a kill), found by the mark PublishProfile
    // leaves beside each: removed where the place still holds the bytes that
    // run wrote, left where another program has written it since. The marks
    // go either way; a mark of a run that still goes is left alone.
    virtual std::vector<AbandonedProfile> ClearAbandonedProfiles() { return {}; }

    // Desktops whose compositor owns the gamma tables and loads a monitor's
    // calibration from a colour profile itself (GNOME: mutter reads the vcgt
    // of colord's default profile for the monitor's device; KWin: the ICC
    // profile set on the output). There the program hands the desktop a
    // profile file and never writes a table: the ramp calls above are not
    // used, and the desktop's own night light keeps working on top.

    // True on such a desktop: the loop hands each attached monitor a profile
    // file through AssignProfile instead of loading ramps.
    virtual bool LoadsProfilesItself() const { return false; }
    // Makes the ICC profile at path (absolute) the one the desktop loads for
    // the monitor on the adapter, remembering what the desktop had there
    // before the program's first change. An empty path gives the desktop its
    // own choice back. The same path as the one in force is not handed over
    // again. True when the desktop took it; false when it refused or cannot
    // be reached. What changed, or why nothing did, the backend writes in one
    // plain line per monitor, in the desktop's own terms (inside the caller's
    // event: no timestamp); a path already in force writes nothing.
    virtual bool AssignProfile(const char* /*deviceName*/, const std::string& /*path*/) { return false; }
    // For the lock check: false when the desktop no longer has the profile
    // AssignProfile gave the monitor on the adapter (another program or the
    // desktop's own settings changed it since), so that the caller hands it
    // over again. A change counts once: after the next AssignProfile for the
    // monitor, taken or refused, true again until the desktop reports another
    // change. True when nothing was assigned there or it cannot tell. Answers
    // from what the backend heard, without a round trip, except where the
    // desktop refused the profile for a moment (KWin): then the backend
    // applies it again itself, quietly, at growing intervals.
    virtual bool AssignedProfileHolds(const char* /*deviceName*/) { return true; }
    // True when the desktop has, as far as the backend last heard, the
    // profile last handed to the monitor on the adapter: also where
    // AssignProfile returned false and the desktop took it later (GNOME:
    // mutter made the monitor's colord device only after the monitor
    // appeared; KWin: applied again after a refusal). False when nothing is
    // handed over there or it cannot tell.
    // Answers from what the backend heard, without a round trip.
    virtual bool AssignedProfileTaken(const char* /*deviceName*/) { return false; }
    // The exit: every monitor gets back what the desktop had before this
    // program changed it (unless the user chose another one since), and
    // profiles the program added to the desktop are removed again, with a
    // plain line per monitor.
    virtual void RestoreDesktopProfiles() { }
    // True when the exit has something to give back although nothing was
    // handed over in this run: a record of an earlier run that ended
    // without giving a monitor its own setting back (KWin).
    virtual bool HasEarlierProfilesToGiveBack() { return false; }
};

// The display the program talks to. Until SetActiveDisplay is called it is
// the platform's own (X11 on Linux, Win32 on Windows). (Not named Display:
// Qt's platform headers pull in Xlib's Display type.)
DisplayInterface& ActiveDisplay();
// Replaces the display (tests install the in-memory one). Returns the old one.
std::unique_ptr<DisplayInterface> SetActiveDisplay(std::unique_ptr<DisplayInterface> display);

// The program's data folder (its path as the file system spells it), where a
// backend keeps what has to outlive the program: the KWin backend there
// records each output's own colour setting until it is given back, so that a
// run that ends without giving it back (a crash, a kill) does not lose it.
// Set once at start-up, before the loop runs; empty (the default): nothing is
// kept. Any thread may ask.
void SetDisplayDataFolder(const std::string& folder);
std::string DisplayDataFolder();

// The exit has begun: from now on every call a backend makes to a desktop's
// service (colord) ends by the exit's deadline, budget from now, a call under
// way included, and a call after it fails at once. So a stalled service
// holds the exit no longer than that, whatever it is asked. Any thread.
constexpr auto exitBudget = std::chrono::seconds(3);
void StartExitDeadline(std::chrono::milliseconds budget = exitBudget);
// The deadline; the epoch while the exit has not begun.
std::chrono::steady_clock::time_point ExitDeadline();
// No exit under way any more (tests).
void ClearExitDeadline();

// Owns one device context and releases it through the display that made it.
class ScopedDeviceContext
{
public:
    ScopedDeviceContext() = default;
    ScopedDeviceContext(DisplayInterface* owner, DeviceContextHandle dc)
        : owner_(owner)
        , dc_(dc)
    { }
    ~ScopedDeviceContext() { Reset(); }
    ScopedDeviceContext(ScopedDeviceContext&& other) noexcept
        : owner_(other.owner_)
        , dc_(other.dc_)
    {
        other.owner_ = nullptr;
        other.dc_ = nullptr;
    }
    ScopedDeviceContext& operator=(ScopedDeviceContext&& other) noexcept
    {
        if (this != &other) {
            Reset();
            owner_ = other.owner_;
            dc_ = other.dc_;
            other.owner_ = nullptr;
            other.dc_ = nullptr;
        }
        return *this;
    }
    ScopedDeviceContext(const ScopedDeviceContext&) = delete;
    ScopedDeviceContext& operator=(const ScopedDeviceContext&) = delete;

    DeviceContextHandle get() const { return dc_; }
    void Reset()
    {
        if (owner_ && dc_)
            owner_->ReleaseContext(dc_);
        owner_ = nullptr;
        dc_ = nullptr;
    }

private:
    DisplayInterface* owner_ = nullptr;
    DeviceContextHandle dc_ = nullptr;
};

// Creates a context for the adapter through ActiveDisplay().
ScopedDeviceContext CreateDeviceContext(const char* deviceName);

bool SetDeviceRamp(DeviceContextHandle hdc, const GammaRamp& ramp);
// False when the platform read failed; dst is then filled with a pattern no
// monotone ramp has, so a comparison with any real ramp fails.
bool ReadDeviceRamp(DeviceContextHandle hdc, GammaRamp& dst);
// Set, read back, compare. True: the device holds target; false also when
// the read-back failed. On a display that cannot read back, the set's result.
bool ApplyRamp(DeviceContextHandle hdc, const GammaRamp& target);
