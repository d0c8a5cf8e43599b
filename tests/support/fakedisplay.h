#pragma once

#include "display/display.h"

#include <QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The in-memory display the tests steer and inspect. It holds adapters, each
// with at most one monitor, a list of modes and a current mode, and the ramp
// the adapter's display holds now (linear at first). Adapters are addressed by
// the index AddAdapter returned. Every call is safe from any thread.
//
// Enumeration follows the Windows shape: EnumDevices(null, i) gives adapter i
// (DeviceName its name, DeviceString its description); EnumDevices(name, 0)
// gives the adapter's monitor, with the adapter's name + "\Monitor0" as
// DeviceName and StateFlags active|attached (attached only when inactive).
//
// Device contexts are distinct non-null tokens, never dereferenced. A context
// for an unknown name, or for an adapter with no monitor attached, is still
// handed out; its gamma calls fail (Get leaves the block alone).
class FakeDisplay : public DisplayInterface
{
public:
    static constexpr std::uint32_t monitorAttached = 0x00000002;

    struct Counts
    {
        int enumDevices = 0;
        int enumSettings = 0;
        int createContext = 0;
        int releaseContext = 0;
        int badRelease = 0; // null excluded: handles released twice or never made here
        int getGammaRamp = 0;
        int setGammaRamp = 0;
        int assignProfile = 0;
    };

    FakeDisplay();
    ~FakeDisplay() override;

    // A 32-bit mode record as the platform reports it.
    static DevModeA MakeMode(std::uint32_t width, std::uint32_t height, std::uint32_t bitsPerPel,
                             std::uint32_t frequency, std::uint32_t flags = 0);
    static GammaRamp LinearRamp();

    // Steering. name like "\\.\DISPLAY1"; returns the adapter's index.
    int AddAdapter(const QByteArray& name, const QByteArray& description);
    void AttachMonitor(int adapter, const QByteArray& deviceString, const QByteArray& deviceId,
                       const QByteArray& deviceKey, bool active = true);
    void DetachMonitor(int adapter);
    void SetActive(int adapter, bool active);
    // The modes in enumeration order. The current mode becomes the first one
    // when there was none.
    void SetModes(int adapter, const std::vector<DevModeA>& modes);
    void SetCurrentMode(int adapter, const DevModeA& mode);
    void SetCurrentModeIndex(int adapter, int index); // one of SetModes' list
    // While refusing, SetGammaRamp changes nothing and returns false.
    void RefuseRamps(int adapter, bool refuse);
    // As Windows does unless the system allows it: SetGammaRamp refuses (and
    // changes nothing for) a ramp with an entry further than a quarter of
    // the range from the identity.
    void RefuseFarFromIdentity(int adapter, bool refuse);
    // Another program loads a ramp.
    void OverwriteRamp(int adapter, const GammaRamp& ramp);
    // The adapter's display mirrors owner's on one gamma table (two outputs
    // on one CRTC): from now on its ramp calls reach owner's ramp. An adapter
    // passed as its own owner gets a table of its own again.
    void ShareRamp(int adapter, int owner);

    // A desktop that loads calibration from a profile itself
    // (LoadsProfilesItself): each adapter's monitor has a profile in force,
    // the desktop's own ("" at first) until AssignProfile hands it another.
    void LoadProfilesItself(bool on);
    // The profile in force changes: the desktop's own choice before the
    // program handed one over, another program's change behind its back
    // after (AssignedProfileHolds then answers false, once).
    void SetDesktopProfile(int adapter, const QByteArray& path);
    // While refusing, AssignProfile changes nothing and returns false.
    void RefuseProfiles(int adapter, bool refuse);

    // Inspection.
    QByteArray AdapterName(int adapter) const;
    QByteArray DesktopProfile(int adapter) const;
    // Every change AssignProfile made, oldest first ("" for the desktop's
    // own choice given back); a path already in force is not counted.
    std::vector<QByteArray> HandedProfiles(int adapter) const;
    int Restores() const; // calls of RestoreDesktopProfiles
    GammaRamp StoredRamp(int adapter) const;
    // Every ramp SetGammaRamp accepted for the adapter, oldest first.
    std::vector<GammaRamp> SetRamps(int adapter) const;
    void ClearSetRamps();
    int LiveContexts() const; // created and not yet released
    Counts CallCounts() const;

    // DisplayInterface
    bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out) override;
    bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out) override;
    DeviceContextHandle CreateContext(const char* deviceName) override;
    void ReleaseContext(DeviceContextHandle dc) override;
    bool GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block) override;
    bool SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block) override;
    std::uintptr_t GammaTableOf(DeviceContextHandle dc) override;
    bool LoadsProfilesItself() const override;
    bool AssignProfile(const char* deviceName, const std::string& path) override;
    bool AssignedProfileHolds(const char* deviceName) override;
    void RestoreDesktopProfiles() override;

private:
    struct Adapter
    {
        QByteArray name;
        QByteArray description;
        bool hasMonitor = false;
        bool active = true;
        QByteArray deviceString, deviceId, deviceKey;
        std::vector<DevModeA> modes;
        bool hasCurrentMode = false;
        DevModeA currentMode;
        bool refuseRamps = false;
        bool refuseFar = false;
        int rampHolder = -1; // the adapter whose ramp this one's display shows; -1: its own
        DeviceRampBlock ramp {};
        std::vector<GammaRamp> setRamps;
        QByteArray desktopProfile; // in force now
        QByteArray ownProfile; // in force before the program's first change
        QByteArray assigned; // what the program handed over; empty: nothing
        bool changedBehindBack = false; // since the last AssignProfile
        bool refuseProfiles = false;
        std::vector<QByteArray> handed;
    };

    Adapter* FindAdapter(const char* name);
    Adapter* AdapterOf(DeviceContextHandle dc); // null: the gamma calls fail
    Adapter& RampHolder(Adapter& adapter); // the adapter whose ramp it shows
    Adapter& At(int adapter);
    const Adapter& At(int adapter) const;

    mutable std::mutex mutex_;
    std::vector<Adapter> adapters_;
    std::map<DeviceContextHandle, QByteArray> contexts_; // handle -> adapter name it was made for
    std::uintptr_t nextHandle_ = 0x1000;
    Counts counts_;
    bool loadsProfiles_ = false;
    int restores_ = 0;
};

// Installs a new FakeDisplay as ActiveDisplay() for its own lifetime and puts
// the previous display back afterwards. Release every ScopedDeviceContext made
// through it (ClearDisplays(liveDisplays), say) before it ends.
class FakeDisplayInstall
{
public:
    FakeDisplayInstall();
    ~FakeDisplayInstall();
    FakeDisplayInstall(const FakeDisplayInstall&) = delete;
    FakeDisplayInstall& operator=(const FakeDisplayInstall&) = delete;

    FakeDisplay& operator*() const { return *display_; }
    FakeDisplay* operator->() const { return display_; }
    FakeDisplay* get() const { return display_; }

private:
    FakeDisplay* display_;
    std::unique_ptr<DisplayInterface> previous_;
};
