/*
 * Lists a GNOME Wayland session's monitors by calling mutter's GetCurrentState on the session bus
 * and turning the reply into one adapter record per monitor, each with one monitor and its sorted,
 * deduplicated modes. Impl is a SnapshotBackend: Enumerate connects on demand, makes the call, and
 * ReadState parses the monitors first and then the logical monitors, which tell which monitors are
 * on and how they are turned. A monitor's identity comes from the kernel's sysfs EDID for its
 * connector where there is one, else from mutter's vendor, product and serial. MutterWatch keeps a
 * connection of its own whose MonitorsChanged handler sets a flag that ReadChanges reads and
 * clears. The public methods forward to Impl; FetchGammaIfUnchanged and MonitorIdentity run inside
 * d->Locked.
 */
#include "muttermonitors.h"

#include "display/backendbase.h"
#include "edid/edid.h"
#include "sdbus.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

namespace {

constexpr const char* displayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* displayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// mutter answers at once or is stuck; the GUI thread enumerates too.
constexpr std::uint64_t callTimeoutUs = 3 * 1000 * 1000;

// Adds mutter's three identity strings to the shared adapter record; ReadState hands them to
// MonitorRecordOf when the connector has no EDID, and MonitorIdentity returns them.
struct Record : backend::AdapterRecord
{
    std::string vendor, product, serial; // as mutter says them
};
using Snapshot = backend::SnapshotOf<Record>;
// Keeps only the connector name, copied from the record the context is made for.
struct Context
{
    explicit Context(const Record& record)
        : name(record.name)
    { }
    std::string name;
};

// One mode of mutter's monitor.
struct MutterMode
{
    std::int32_t width = 0, height = 0;
    double refresh = 0;
    bool current = false;
    bool interlaced = false;
};

DevModeA ModeRecord(const std::string& connector, const MutterMode& mode, bool swapSides)
{
    DevModeA record;
    CopyField(record.dmDeviceName, connector.c_str());
    record.dmFields = backend::filledModeFields;
    record.dmBitsPerPel = 32; // what the X server reports for a depth-24 screen
    const auto width = static_cast<std::uint32_t>(std::max(mode.width, 0));
    const auto height = static_cast<std::uint32_t>(std::max(mode.height, 0));
    record.dmPelsWidth = swapSides ? height : width;
    record.dmPelsHeight = swapSides ? width : height;
    record.dmDisplayFlags = mode.interlaced ? displayFlagInterlaced : 0;
    record.dmDisplayFrequency = static_cast<std::uint32_t>(std::lround(std::max(mode.refresh, 0.0)));
    return record;
}

// Compares the same four fields in the same order as ModeBefore, so std::unique after the sort
// drops every mode that equals one already kept.
bool SameMode(const DevModeA& a, const DevModeA& b)
{
    return std::tie(a.dmPelsWidth, a.dmPelsHeight, a.dmDisplayFrequency, a.dmDisplayFlags)
        == std::tie(b.dmPelsWidth, b.dmPelsHeight, b.dmDisplayFrequency, b.dmDisplayFlags);
}

bool ModeBefore(const DevModeA& a, const DevModeA& b)
{
    return std::tie(a.dmPelsWidth, a.dmPelsHeight, a.dmDisplayFrequency, a.dmDisplayFlags)
        < std::tie(b.dmPelsWidth, b.dmPelsHeight, b.dmDisplayFrequency, b.dmDisplayFlags);
}

// A monitor as mutter names it, "(ssss)": connector, vendor, product, serial.
bool ReadMonitorId(sd_bus_message* m, std::string (&id)[4])
{
    // Returns false both on a malformed id and when the enclosing array has no more entries (enter
    // gives 0), which lets ReadState loop over an a(ssss) with while.
    if (sd_bus_message_enter_container(m, 'r', "ssss") <= 0)
        return false;
    for (std::string& field : id) {
        if (!sdbus::ReadString(m, 's', field))
            return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
}

// "a(siiddada{sv})"
bool ReadModes(sd_bus_message* m, std::vector<MutterMode>& modes)
{
    if (sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") < 0)
        return false;
    int r;
    // The loop ends when enter returns 0 at the end of the array; a negative value is a malformed
    // reply. The mode id, preferred scale and supported scales ("ad") are read or skipped and not
    // kept.
    while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
        MutterMode mode;
        const char* id = nullptr;
        double preferredScale = 0;
        if (sd_bus_message_read(m, "siidd", &id, &mode.width, &mode.height, &mode.refresh, &preferredScale) < 0
            || sd_bus_message_skip(m, "ad") < 0)
            return false;
        // Only is-current and is-interlaced are kept; a mode without them keeps both false, so it
        // is never taken as current.
        const bool ok = sdbus::ReadDictionary(m, [&](const std::string& key, const sdbus::Variant& value) {
            if (key == "is-current")
                mode.current = value.flag;
            else if (key == "is-interlaced")
                mode.interlaced = value.flag;
        });
        if (!ok || sd_bus_message_exit_container(m) < 0)
            return false;
        modes.push_back(mode);
    }
    return r == 0 && sd_bus_message_exit_container(m) >= 0;
}

} // namespace

// Renames only a prefix followed by one or more digits: "HDMI-1" becomes "HDMI-A-1" and "None-2"
// becomes "Unknown-2", while "HDMI-A-1" (a letter after the prefix) and a bare "HDMI-" come back
// unchanged.
std::string KernelConnectorName(const std::string& mutterName)
{
    // mutter's names for the kernel's connector types that it spells otherwise.
    static const std::pair<const char*, const char*> renamed[] = { { "HDMI-", "HDMI-A-" }, { "None-", "Unknown-" } };
    for (const auto& [mutter, kernel] : renamed) {
        const std::string prefix = mutter;
        if (mutterName.compare(0, prefix.size(), prefix) == 0
            && mutterName.find_first_not_of("0123456789", prefix.size()) == std::string::npos
            && mutterName.size() > prefix.size()) {
            return kernel + mutterName.substr(prefix.size());
        }
    }
    return mutterName;
}

std::string ReadConnectorEdid(const std::string& sysfsDrm, const std::string& connector)
{
    const QDir drm(QString::fromStdString(sysfsDrm));
    const QString suffix = QStringLiteral("-") + QString::fromStdString(KernelConnectorName(connector));
    std::string found;
    // card0-DP-1, card1-DP-1 …: with two cards the connected one holds the monitor.
    for (const QString& entry : drm.entryList({ QStringLiteral("card*") + suffix }, QDir::Dirs | QDir::System)) {
        // The first dash must be where the suffix starts, so the part before it is a bare card
        // name: for "card1-DP-1" with suffix "-DP-1", indexOf gives 5 and 10 - 5 = 5, so it is
        // kept.
        if (entry.indexOf('-') != entry.size() - suffix.size())
            continue; // card0-DP-1-2 is not card0's DP-1
        QFile edid(drm.filePath(entry + QStringLiteral("/edid")));
        if (!edid.open(QIODevice::ReadOnly))
            continue;
        // Reads at most 32768 bytes of the EDID file.
        const QByteArray bytes = edid.read(32768);
        QFile status(drm.filePath(entry + QStringLiteral("/status")));
        // A status file that cannot be opened counts as not connected.
        const bool connected = status.open(QIODevice::ReadOnly) && status.readAll().trimmed() == "connected";
        // A connected entry's EDID replaces any found so far; a disconnected one's is kept only
        // while nothing was found, as a fallback. The first connected entry with a non-empty EDID
        // ends the search.
        if (!bytes.isEmpty() && (connected || found.empty()))
            found = bytes.toStdString();
        if (!bytes.isEmpty() && connected)
            break;
    }
    return found;
}

DisplayDeviceA MonitorRecordOf(const std::string& connector, const std::string& edid, const std::string& vendor,
                               const std::string& product, const std::string& serial)
{
    // An empty EDID selects mutter's strings; otherwise the EDID alone decides the identity and
    // vendor, product and serial are not used.
    const MonitorIdentity id = !edid.empty()
        ? ReadEdidIdentity(reinterpret_cast<const std::uint8_t*>(edid.data()), edid.size(), connector)
        : DescribedIdentity(vendor, product, serial, connector);
    DisplayDeviceA record;
    CopyField(record.DeviceName, (connector + "\\Monitor0").c_str());
    CopyField(record.DeviceString, id.deviceString.c_str());
    CopyField(record.DeviceID, id.deviceId.c_str());
    CopyField(record.DeviceKey, id.deviceKey.c_str());
    return record;
}

struct MutterMonitors::Impl final : SnapshotBackend<Snapshot, Context>
{
    explicit Impl(std::string drm)
        : sysfsDrm(std::move(drm))
    { }

    const std::string sysfsDrm;
    sdbus::Bus bus;

    bool HasConnection() const override { return bus != nullptr; }
    bool ConnectionWorks() const override { return bus && sd_bus_is_open(bus.get()) > 0; }
    // On failure the bus stays null and the line is noted. The call timeout bounds each method
    // call on this connection, so a stuck mutter holds the caller for at most callTimeoutUs.
    bool Connect() override
    {
        sd_bus* raw = nullptr;
        if (sd_bus_open_user(&raw) < 0 || !raw) {
            Note("No session bus: the monitors of this GNOME session cannot be listed.");
            return false;
        }
        bus.reset(raw);
        sd_bus_set_method_call_timeout(bus.get(), callTimeoutUs);
        return true;
    }
    void Disconnect() override { bus.reset(); }
    std::string PeerText() const override { return "mutter's DisplayConfig on the session bus"; }
    std::string WithoutPeer() const override { return "the monitors cannot be listed"; }

    Snapshot Enumerate() override;
    bool ReadState(sd_bus_message* m, Snapshot& snap);
};

// GetCurrentState's reply: serial, monitors, logical monitors, properties.
// A monitor is on when a logical monitor holds it; the logical monitor's
// transform says whether it stands on its side.
bool MutterMonitors::Impl::ReadState(sd_bus_message* m, Snapshot& snap)
{
    std::uint32_t serial = 0;
    // The serial is read only to get past it; the reply's shape must match exactly or the whole
    // read fails.
    if (sd_bus_message_read(m, "u", &serial) < 0
        || sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0)
        return false;
    std::map<std::string, std::vector<MutterMode>> modesOf;
    int r;
    while ((r = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
        std::string id[4];
        std::vector<MutterMode> modes;
        if (!ReadMonitorId(m, id) || !ReadModes(m, modes) || sd_bus_message_skip(m, "a{sv}") < 0
            || sd_bus_message_exit_container(m) < 0)
            return false;
        Record record;
        record.name = id[0];
        record.vendor = id[1];
        record.product = id[2];
        record.serial = id[3];
        // Modes are kept by connector so the second pass, after the logical monitors are known,
        // can decide the current mode's orientation.
        modesOf[id[0]] = std::move(modes);
        snap.outputs.push_back(std::move(record));
    }
    if (r < 0 || sd_bus_message_exit_container(m) < 0)
        return false;

    std::map<std::string, std::uint32_t> transformOf; // of the monitors that are on
    if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0)
        return false;
    // The position, scale and primary flag are read only to reach the monitor list; each monitor
    // named in a logical monitor gets that logical monitor's transform, and a monitor in none
    // stays out of transformOf and so counts as off.
    while ((r = sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}")) > 0) {
        std::int32_t x = 0, y = 0;
        double scale = 1;
        std::uint32_t transform = 0;
        int primary = 0;
        if (sd_bus_message_read(m, "iidub", &x, &y, &scale, &transform, &primary) < 0
            || sd_bus_message_enter_container(m, 'a', "(ssss)") < 0)
            return false;
        std::string id[4];
        // Ends at the end of the a(ssss) array; the exit check below then fails if the stop came
        // from a malformed entry rather than the end.
        while (ReadMonitorId(m, id))
            transformOf[id[0]] = transform;
        if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_skip(m, "a{sv}") < 0
            || sd_bus_message_exit_container(m) < 0)
            return false;
    }
    if (r < 0)
        return false;

    // The monitor's state flags copy the adapter's, so a monitor is active exactly while mutter
    // has it in a logical monitor.
    for (Record& record : snap.outputs) {
        const std::string& connector = record.name;
        const auto on = transformOf.find(connector);
        CopyField(record.adapter.DeviceName, connector.c_str());
        CopyField(record.adapter.DeviceString, (connector + " (GNOME)").c_str());
        CopyField(record.adapter.DeviceID, ("MUTTER\\" + connector).c_str());
        record.adapter.StateFlags = on != transformOf.end() ? displayDeviceActive : 0;
        record.hasMonitor = true;
        record.monitor = MonitorRecordOf(connector, ReadConnectorEdid(sysfsDrm, connector), record.vendor,
                                         record.product, record.serial);
        record.monitor.StateFlags = record.adapter.StateFlags;
        for (const MutterMode& mode : modesOf[connector]) {
            record.modes.push_back(ModeRecord(connector, mode, false));
            // A current mode is recorded only for a monitor that is on; an off monitor reports
            // none even if mutter marks a mode current. For transform 1 (90 degrees) 1 & 1 is 1
            // and the sides swap; for transform 2 (180 degrees) they do not.
            if (mode.current && on != transformOf.end()) {
                // Transforms 1, 3, 5, 7 turn the picture by 90 or 270 degrees.
                record.current = ModeRecord(connector, mode, (on->second & 1) != 0);
                record.hasCurrent = true;
            }
        }
        std::sort(record.modes.begin(), record.modes.end(), ModeBefore);
        // After the sort, equal modes sit together; e.g. 59.94 Hz and 60.00 Hz at the same size
        // both round to 60 and only one stays.
        record.modes.erase(std::unique(record.modes.begin(), record.modes.end(), SameMode), record.modes.end());
    }
    return true;
}

Snapshot MutterMonitors::Impl::Enumerate()
{
    Snapshot snap;
    // The time is stamped even when the snapshot stays empty because no connection or reply could
    // be had.
    snap.taken = backend::Clock::now();
    if (!EnsureConnected())
        return snap;
    sdbus::Error error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus.get(), displayConfigName, displayConfigPath, displayConfigName, "GetCurrentState",
                           error.get(), &raw, "")
        < 0) {
        Note("mutter did not list its monitors (" + error.Text() + ").");
        // The connection is dropped only when the bus itself broke; an error mutter returns on a
        // working bus leaves it in place for the next enumeration.
        if (!ConnectionWorks())
            DropConnection("The connection to " + PeerText() + " was lost; " + WithoutPeer() + ".");
        return snap;
    }
    sdbus::Message reply(raw);
    if (!ReadState(reply.get(), snap)) {
        Note("mutter's list of monitors could not be read.");
        // A reply that fails to parse gives no monitors at all rather than the ones read before
        // the failure.
        snap.outputs.clear();
    }
    return snap;
}

namespace {

// A watching thread's own session-bus connection, subscribed to mutter's
// MonitorsChanged.
class MutterWatch final : public BackendWatch
{
public:
    explicit MutterWatch(BackendBase& backend)
        : BackendWatch(backend)
    {
        // A failed first connection leaves bus_ null; Connected then reports false.
        TryConnect();
    }
    ~MutterWatch() override { Disconnect(); }

protected:
    bool Connected() const override { return bus_ != nullptr; }
    bool Hearing() const override { return bus_ && sd_bus_is_open(bus_.get()) > 0; }
    // The descriptor the loop thread polls; readiness is followed by ReadChanges, which processes
    // what arrived.
    int ConnectionDescriptor() const override { return sd_bus_get_fd(bus_.get()); }

    bool Connect() override
    {
        sd_bus* raw = nullptr;
        if (sd_bus_open_user(&raw) < 0 || !raw)
            return false;
        // Held in a local until the match succeeds, so a failed sd_bus_add_match closes the new
        // connection when bus goes out of scope.
        sdbus::Bus bus(raw);
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_match(bus.get(), &slot,
                             "type='signal',interface='org.gnome.Mutter.DisplayConfig',member='MonitorsChanged'",
                             &MutterWatch::OnChanged, this)
            < 0) {
            return false;
        }
        slot_.reset(slot);
        bus_ = std::move(bus);
        // The match is in place once the bus has answered: what happened
        // before counts as a change (the next walk enumerates).
        sdbus::Drain(bus_.get());
        return true;
    }
    void Disconnect() override
    {
        slot_.reset();
        bus_.reset();
    }
    // A broken connection counts as a change (true), so the next walk enumerates afresh; otherwise
    // OnChanged runs inside Drain and the flag is returned and cleared in one step.
    bool ReadChanges() override
    {
        if (!sdbus::Drain(bus_.get()))
            return true;
        return std::exchange(changed_, false);
    }

private:
    static int OnChanged(sd_bus_message*, void* self, sd_bus_error*)
    {
        static_cast<MutterWatch*>(self)->changed_ = true;
        // Returning 0 leaves the message to any other handler that matches it.
        return 0;
    }

    sdbus::Bus bus_;
    sdbus::Slot slot_;
    bool changed_ = false;
};

} // namespace

MutterMonitors::MutterMonitors(std::string sysfsDrm)
    : d(std::make_unique<Impl>(std::move(sysfsDrm)))
{ }

MutterMonitors::~MutterMonitors() = default;

bool MutterMonitors::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    return d->EnumDevices(deviceName, index, out);
}

bool MutterMonitors::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    return d->EnumSettings(deviceName, modeIndex, out);
}

DeviceContextHandle MutterMonitors::CreateContext(const char* deviceName)
{
    return d->CreateContext(deviceName);
}

void MutterMonitors::ReleaseContext(DeviceContextHandle dc)
{
    d->ReleaseContext(dc);
}

std::unique_ptr<DisplayWatch> MutterMonitors::Watch()
{
    return std::make_unique<MutterWatch>(*d);
}

bool MutterMonitors::FetchGammaIfUnchanged()
{
    // True when d->UnchangedWatchedSnapshot gives a snapshot, i.e. nothing heard since it was
    // taken.
    return d->Locked([&] { return d->UnchangedWatchedSnapshot() != nullptr; });
}

std::vector<std::string> MutterMonitors::MonitorIdentity(const std::string& connector)
{
    return d->Locked([&] {
        // Reads the calling thread's snapshot; an unknown connector yields three empty strings
        // rather than an empty vector.
        const Record* record = d->SnapshotForThread(false).Find(connector.c_str());
        return record ? std::vector<std::string> { record->vendor, record->product, record->serial }
                      : std::vector<std::string>(3);
    });
}
