/*
 * Implements the in-memory display that tests steer and inspect. Adapters live in one vector and
 * are addressed by index, while the DisplayInterface calls find them by name or through a
 * device-context map from handle to adapter name. Ramps are stored in device layout, and an
 * adapter that shares a ramp reads and writes its holder's block, which also receives the recorded
 * ramps. The profile calls keep, per adapter, the profile in force, the desktop's own choice from
 * before the first assignment, the assigned path and a flag for changes made behind the program's
 * back. One mutex guards all state, and every public method takes it for its whole body.
 */
#include "fakedisplay.h"

#include <cstdlib>

#include <cstring>

namespace {

// Lets the QByteArray text of AddAdapter and AttachMonitor go into the fixed character fields of
// the device records through CopyField.
template <std::size_t N> void SetField(char (&field)[N], const QByteArray& text)
{
    CopyField(field, text.constData());
}

} // namespace

FakeDisplay::FakeDisplay() = default;
FakeDisplay::~FakeDisplay() = default;

DevModeA FakeDisplay::MakeMode(std::uint32_t width, std::uint32_t height, std::uint32_t bitsPerPel,
                               std::uint32_t frequency, std::uint32_t flags)
{
    DevModeA mode;
    mode.dmSpecVersion = 0x0401;
    mode.dmFields = 0x005c0000; // bits per pel, width, height, flags, frequency
    mode.dmBitsPerPel = bitsPerPel;
    mode.dmPelsWidth = width;
    mode.dmPelsHeight = height;
    mode.dmDisplayFlags = flags;
    mode.dmDisplayFrequency = frequency;
    return mode;
}

GammaRamp FakeDisplay::LinearRamp()
{
    GammaRamp ramp;
    for (int i = 0; i < 256; ++i)
        ramp.red[i] = ramp.green[i] = ramp.blue[i] = static_cast<std::uint16_t>(i * 257);
    return ramp;
}

FakeDisplay::Adapter& FakeDisplay::At(int adapter)
{
    // vector::at throws std::out_of_range for an index AddAdapter never returned, so a wrong index
    // in a test fails loudly.
    return adapters_.at(static_cast<std::size_t>(adapter));
}

const FakeDisplay::Adapter& FakeDisplay::At(int adapter) const
{
    return adapters_.at(static_cast<std::size_t>(adapter));
}

FakeDisplay::Adapter* FakeDisplay::FindAdapter(const char* name)
{
    if (!name)
        return nullptr;
    for (Adapter& adapter : adapters_) {
        // The first adapter with exactly that name wins; a null name matches nothing.
        if (adapter.name == name)
            return &adapter;
    }
    return nullptr;
}

FakeDisplay::Adapter* FakeDisplay::AdapterOf(DeviceContextHandle dc)
{
    auto it = contexts_.find(dc);
    if (it == contexts_.end())
        return nullptr;
    Adapter* adapter = FindAdapter(it->second.constData());
    // A context stays tied to the adapter name, so detaching the monitor after the context was
    // made makes that context's gamma calls fail too.
    return adapter && adapter->hasMonitor ? adapter : nullptr;
}

FakeDisplay::Adapter& FakeDisplay::RampHolder(Adapter& adapter)
{
    // Follows a single step: when the owner shares another adapter's ramp itself, its own block is
    // still the one used.
    return adapter.rampHolder < 0 ? adapter : At(adapter.rampHolder);
}

// ---------------------------------------------------------------- steering

int FakeDisplay::AddAdapter(const QByteArray& name, const QByteArray& description)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Adapter adapter;
    adapter.name = name;
    adapter.description = description;
    RampToDeviceLayout(adapter.ramp, LinearRamp());
    adapters_.push_back(std::move(adapter));
    // The index is the adapter's position, so indices stay valid because adapters are never
    // removed.
    return static_cast<int>(adapters_.size()) - 1;
}

void FakeDisplay::AttachMonitor(int adapter, const QByteArray& deviceString, const QByteArray& deviceId,
                                const QByteArray& deviceKey, bool active)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Adapter& a = At(adapter);
    a.hasMonitor = true;
    a.active = active;
    a.deviceString = deviceString;
    a.deviceId = deviceId;
    a.deviceKey = deviceKey;
}

void FakeDisplay::DetachMonitor(int adapter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    At(adapter).hasMonitor = false;
}

void FakeDisplay::SetActive(int adapter, bool active)
{
    std::lock_guard<std::mutex> lock(mutex_);
    At(adapter).active = active;
}

void FakeDisplay::SetModes(int adapter, const std::vector<DevModeA>& modes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Adapter& a = At(adapter);
    a.modes = modes;
    // A current mode set earlier is kept even when it is not in the new list.
    if (!a.hasCurrentMode && !modes.empty()) {
        a.currentMode = modes.front();
        a.hasCurrentMode = true;
    }
}

void FakeDisplay::SetCurrentMode(int adapter, const DevModeA& mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Adapter& a = At(adapter);
    a.currentMode = mode;
    a.hasCurrentMode = true;
}

void FakeDisplay::SetCurrentModeIndex(int adapter, int index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Adapter& a = At(adapter);
    // Throws std::out_of_range for an index outside the list SetModes gave.
    a.currentMode = a.modes.at(static_cast<std::size_t>(index));
    a.hasCurrentMode = true;
}

void FakeDisplay::RefuseRamps(int adapter, bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex_);
    At(adapter).refuseRamps = refuse;
}

void FakeDisplay::RefuseFarFromIdentity(int adapter, bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex_);
    At(adapter).refuseFar = refuse;
}

void FakeDisplay::OverwriteRamp(int adapter, const GammaRamp& ramp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Written to the holder, so every adapter sharing that ramp sees it; not added to setRamps,
    // which records only the program's SetGammaRamp calls.
    RampToDeviceLayout(RampHolder(At(adapter)).ramp, ramp);
}

void FakeDisplay::ShareRamp(int adapter, int owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    At(owner); // checks the index
    At(adapter).rampHolder = owner == adapter ? -1 : owner;
}

void FakeDisplay::LoadProfilesItself(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    loadsProfiles_ = on;
}

void FakeDisplay::SetDesktopProfile(int adapter, const QByteArray& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Adapter& a = At(adapter);
    a.desktopProfile = path;
    // Before any assignment this is just the desktop's own choice; after one, it marks the change
    // so AssignedProfileHolds can report it.
    if (!a.assigned.isEmpty())
        a.changedBehindBack = true;
}

void FakeDisplay::RefuseProfiles(int adapter, bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex_);
    At(adapter).refuseProfiles = refuse;
}

// ---------------------------------------------------------------- inspection

QByteArray FakeDisplay::DesktopProfile(int adapter) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return At(adapter).desktopProfile;
}

std::vector<QByteArray> FakeDisplay::HandedProfiles(int adapter) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return At(adapter).handed;
}

int FakeDisplay::Restores() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restores_;
}

QByteArray FakeDisplay::AdapterName(int adapter) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return At(adapter).name;
}

GammaRamp FakeDisplay::StoredRamp(int adapter) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    GammaRamp ramp;
    const Adapter& a = At(adapter);
    // A shared adapter reports its owner's ramp.
    RampFromDeviceLayout(ramp, (a.rampHolder < 0 ? a : At(a.rampHolder)).ramp);
    return ramp;
}

std::vector<GammaRamp> FakeDisplay::SetRamps(int adapter) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return At(adapter).setRamps;
}

void FakeDisplay::ClearSetRamps()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Adapter& adapter : adapters_)
        adapter.setRamps.clear();
}

int FakeDisplay::LiveContexts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(contexts_.size());
}

FakeDisplay::Counts FakeDisplay::CallCounts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// ---------------------------------------------------------------- DisplayInterface

bool FakeDisplay::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.enumDevices;
    if (!deviceName) {
        // Adapter enumeration: every adapter reports itself attached to the desktop, with a
        // DeviceID built from its index, e.g. index 2 gives "PCI\VEN_FAKE&DEV_2".
        if (index >= adapters_.size())
            return false;
        const Adapter& a = adapters_[index];
        out = DisplayDeviceA();
        SetField(out.DeviceName, a.name);
        SetField(out.DeviceString, a.description);
        out.StateFlags = displayDeviceActive; // attached to the desktop
        SetField(out.DeviceID, "PCI\\VEN_FAKE&DEV_" + QByteArray::number(index));
        return true;
    }
    const Adapter* a = FindAdapter(deviceName);
    // An adapter has one monitor, found only at index 0 and only while attached.
    if (!a || !a->hasMonitor || index != 0)
        return false;
    out = DisplayDeviceA();
    SetField(out.DeviceName, a->name + "\\Monitor0");
    SetField(out.DeviceString, a->deviceString);
    // monitorAttached always; the active flag only while SetActive has not turned it off.
    out.StateFlags = monitorAttached | (a->active ? displayDeviceActive : 0);
    SetField(out.DeviceID, a->deviceId);
    SetField(out.DeviceKey, a->deviceKey);
    return true;
}

bool FakeDisplay::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.enumSettings;
    const Adapter* a = FindAdapter(deviceName);
    if (!a)
        return false;
    const DevModeA* mode = nullptr;
    // enumCurrentSettings asks for the current mode, and fails while the adapter has none.
    if (modeIndex == enumCurrentSettings)
        mode = a->hasCurrentMode ? &a->currentMode : nullptr;
    else if (modeIndex < a->modes.size())
        mode = &a->modes[modeIndex];
    if (!mode)
        return false;
    out = *mode;
    // dmSize and dmDeviceName are filled in on the copy, whatever the stored mode held.
    out.dmSize = sizeof(DevModeA);
    CopyField(out.dmDeviceName, a->name.constData());
    return true;
}

DeviceContextHandle FakeDisplay::CreateContext(const char* deviceName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.createContext;
    // Handles start at 0x1000 and step by 0x10, so each is non-null and distinct; nothing checks
    // the name here, so failures show up only in the gamma calls.
    auto dc = reinterpret_cast<DeviceContextHandle>(nextHandle_);
    nextHandle_ += 0x10;
    contexts_[dc] = deviceName ? QByteArray(deviceName) : QByteArray();
    return dc;
}

void FakeDisplay::ReleaseContext(DeviceContextHandle dc)
{
    // A null handle returns before the lock and counts neither as a release nor as a bad one.
    if (!dc)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.releaseContext;
    // Releasing a handle twice, or one never handed out, counts as badRelease.
    if (contexts_.erase(dc) == 0)
        ++counts_.badRelease;
}

bool FakeDisplay::GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.getGammaRamp;
    Adapter* a = AdapterOf(dc);
    if (!a)
        return false;
    // On failure the block is left as the caller passed it.
    block = RampHolder(*a).ramp;
    return true;
}

bool FakeDisplay::SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.setGammaRamp;
    Adapter* a = AdapterOf(dc);
    if (!a || a->refuseRamps)
        return false;
    if (a->refuseFar) {
        for (std::size_t k = 0; k < block.size(); ++k) {
            // k % 256 repeats the identity for each 256 entries of the block: entry 300 is
            // compared with 257 * 44 = 11308, and 16384 is a quarter of the 16-bit range.
            if (std::abs(int(block[k]) - int(257 * (k % 256))) > 16384)
                return false;
        }
    }
    Adapter& holder = RampHolder(*a);
    holder.ramp = block;
    GammaRamp ramp;
    RampFromDeviceLayout(ramp, block);
    // Recorded on the holder, so the ramps set through a mirroring adapter show up in SetRamps of
    // its owner.
    holder.setRamps.push_back(ramp);
    return true;
}

std::uintptr_t FakeDisplay::GammaTableOf(DeviceContextHandle dc)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Adapter* a = AdapterOf(dc);
    if (!a)
        return 0;
    // The holder's index plus one: 0 is left for "no adapter", and adapters sharing one ramp get
    // the same value.
    return static_cast<std::uintptr_t>(&RampHolder(*a) - adapters_.data()) + 1;
}

// ---------------------------------------------------------------- installing

FakeDisplayInstall::FakeDisplayInstall()
{
    auto display = std::make_unique<FakeDisplay>();
    // The pointer is taken before the move, because from then on only the active display owns the
    // fake.
    display_ = display.get();
    previous_ = SetActiveDisplay(std::move(display));
}

FakeDisplayInstall::~FakeDisplayInstall()
{
    SetActiveDisplay(std::move(previous_));
}

bool FakeDisplay::LoadsProfilesItself() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return loadsProfiles_;
}

bool FakeDisplay::AssignProfile(const char* deviceName, const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when the call then fails.
    ++counts_.assignProfile;
    Adapter* a = FindAdapter(deviceName);
    if (!a || !a->hasMonitor)
        return false;
    // Cleared before the refusal check, so a refused call also ends a pending "changed behind
    // back".
    a->changedBehindBack = false; // handed over again, taken or not: the change is answered
    if (a->refuseProfiles)
        return false;
    const QByteArray wanted = QByteArray::fromStdString(path);
    if (wanted.isEmpty()) {
        // Giving back only when something was assigned: the desktop's own profile returns and ""
        // is recorded; with nothing assigned the call changes nothing.
        if (!a->assigned.isEmpty()) {
            a->desktopProfile = a->ownProfile;
            a->assigned.clear();
            a->handed.push_back(QByteArray());
        }
        return true;
    }
    // A path already assigned and still in force is neither changed nor recorded.
    if (a->assigned == wanted && a->desktopProfile == wanted)
        return true;
    if (a->assigned.isEmpty())
        a->ownProfile = a->desktopProfile;
    a->desktopProfile = a->assigned = wanted;
    a->handed.push_back(wanted);
    return true;
}

bool FakeDisplay::AssignedProfileHolds(const char* deviceName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Adapter* a = FindAdapter(deviceName);
    // True for an unknown adapter, with nothing assigned, or without a change since the last
    // AssignProfile; the flag is not cleared here, so it stays false until AssignProfile or
    // RestoreDesktopProfiles.
    return !a || a->assigned.isEmpty() || !a->changedBehindBack || a->desktopProfile == a->assigned;
}

void FakeDisplay::RestoreDesktopProfiles()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when no adapter has anything assigned; the restores are not added to handed.
    ++restores_;
    for (Adapter& a : adapters_) {
        if (a.assigned.isEmpty())
            continue;
        a.desktopProfile = a.ownProfile;
        a.assigned.clear();
        a.changedBehindBack = false;
    }
}
