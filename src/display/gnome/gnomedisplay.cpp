#include "gnomedisplay.h"

#include "colordclient.h"
#include "muttermonitors.h"

#include "core/activitylog.h"
#include "display/backendbase.h"

namespace {

// Writes a call's colord lines: plain lines inside the caller's event, the
// others as events of their own.
void WriteLines(const ColordClient::Lines& lines)
{
    for (const ColordClient::Line& line : lines) {
        LogEvent log;
        if (line.standalone)
            log.Timestamp() << line.text.c_str() << "\n\n" << Flush;
        else
            log << line.text.c_str() << "\n" << Flush;
    }
}

} // namespace

// The backend's own connection is the one to colord; the monitors' display
// keeps its own.
struct GnomeDisplay::Impl final : BackendBase
{
    std::unique_ptr<DisplayInterface> monitors;
    ColordClient colord;

    bool HasConnection() const override { return colord.Connected(); }
    bool ConnectionWorks() const override { return colord.Works(); }
    bool Connect() override
    {
        std::string why;
        if (colord.Connect(why))
            return true;
        Note(why + ": the monitors' profiles cannot be handed to GNOME.");
        return false;
    }
    void Disconnect() override { colord.Disconnect(); }
    std::string PeerText() const override { return "colord on the system bus"; }
    std::string WithoutPeer() const override { return "the monitors' profiles cannot be handed to GNOME"; }

    int WakeDescriptor() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return colord.Descriptor();
    }
    // colord's news read by another call (a lock check's, a hand-over's)
    // wakes no one by the descriptor: the watch wakes at once to tend to it.
    backend::Clock::time_point NextDue() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return colord.TendDue() ? backend::Clock::now() : backend::Clock::time_point {};
    }
    void Tend() override
    {
        ColordClient::Lines lines;
        Locked([&] {
            if (EnsureConnected())
                colord.Tend(lines);
            return 0;
        });
        WriteLines(lines);
    }

    // mutter's colord device IDs for a monitor: "xrandr-" with the vendor,
    // product and serial it names (the vendor's PNP id where mutter's list
    // has no name for it), or the connector where it names none. Takes the
    // monitors' display's lock, not this one.
    std::vector<std::string> DeviceIds(const std::string& connector)
    {
        std::vector<std::string> ids;
        if (auto* mutter = dynamic_cast<MutterMonitors*>(monitors.get())) {
            const std::vector<std::string> identity = mutter->MonitorIdentity(connector);
            if (!identity[0].empty() || !identity[1].empty() || !identity[2].empty())
                ids.push_back("xrandr-" + identity[0] + "-" + identity[1] + "-" + identity[2]);
        }
        ids.push_back("xrandr-" + connector);
        return ids;
    }
};

namespace {

// The monitors' watch, and colord's connection beside it: a readable colord
// connection wakes the loop, which reads colord's news (BackendWatch calls
// Tend) without counting it as a display change.
class GnomeWatch final : public BackendWatch
{
public:
    GnomeWatch(BackendBase& backend, std::unique_ptr<DisplayWatch> monitors)
        : BackendWatch(backend)
        , monitors_(std::move(monitors))
    {
        TryConnect();
    }

protected:
    bool Connected() const override { return monitors_ != nullptr; }
    bool Hearing() const override { return monitors_ && monitors_->Descriptor() >= 0; }
    int ConnectionDescriptor() const override { return monitors_->Descriptor(); }
    // The monitors' watch makes its connection again itself.
    bool Connect() override { return Hearing(); }
    void Disconnect() override { }
    bool ReadChanges() override { return monitors_->TakeChanges(); }

private:
    std::unique_ptr<DisplayWatch> monitors_;
};

} // namespace

GnomeDisplay::GnomeDisplay(std::unique_ptr<DisplayInterface> monitors)
    : d(std::make_unique<Impl>())
{
    d->monitors = std::move(monitors);
}

GnomeDisplay::~GnomeDisplay() = default;

bool GnomeDisplay::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    return d->monitors->EnumDevices(deviceName, index, out);
}

bool GnomeDisplay::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    return d->monitors->EnumSettings(deviceName, modeIndex, out);
}

DeviceContextHandle GnomeDisplay::CreateContext(const char* deviceName)
{
    return d->monitors->CreateContext(deviceName);
}

void GnomeDisplay::ReleaseContext(DeviceContextHandle dc)
{
    d->monitors->ReleaseContext(dc);
}

std::unique_ptr<DisplayWatch> GnomeDisplay::Watch()
{
    return std::make_unique<GnomeWatch>(*d, d->monitors->Watch());
}

bool GnomeDisplay::FetchGammaIfUnchanged()
{
    // mutter's tables are never read here: the check alone.
    return d->monitors->ConfigurationUnchanged();
}

std::vector<ProfilePlace> GnomeDisplay::ProfilePlaces(const char* deviceName)
{
    // mutter writes the root window's _ICC_PROFILE itself from colord's
    // default, which is the profile handed over: publishing there too would
    // only race it (and at the exit remove what mutter wrote). The outputs'
    // own properties mutter leaves alone.
    std::vector<ProfilePlace> places = d->monitors->ProfilePlaces(deviceName);
    places.erase(
        std::remove_if(places.begin(), places.end(), [](const ProfilePlace& place) { return place.adapter.empty(); }),
        places.end());
    return places;
}

PlaceHolds GnomeDisplay::CheckProfilePlace(const ProfilePlace& place, const ProfileFingerprint& expected)
{
    return d->monitors->CheckProfilePlace(place, expected);
}

bool GnomeDisplay::PublishProfile(const ProfilePlace& place, std::string_view profile)
{
    return d->monitors->PublishProfile(place, profile);
}

bool GnomeDisplay::WithdrawProfile(const ProfilePlace& place)
{
    return d->monitors->WithdrawProfile(place);
}

std::vector<AbandonedProfile> GnomeDisplay::ClearAbandonedProfiles()
{
    return d->monitors->ClearAbandonedProfiles();
}

bool GnomeDisplay::AssignProfile(const char* deviceName, const std::string& path)
{
    if (!deviceName)
        return false;
    // Asked before the lock: the monitors' display logs under its own.
    const std::vector<std::string> ids = path.empty() ? std::vector<std::string>() : d->DeviceIds(deviceName);
    ColordClient::Lines lines;
    const bool ok = d->Locked([&] {
        d->EnsureConnected();
        return d->colord.Assign(deviceName, path, ids, lines);
    });
    WriteLines(lines);
    return ok;
}

bool GnomeDisplay::AssignedProfileHolds(const char* deviceName)
{
    return !deviceName || d->Locked([&] { return d->colord.Holds(deviceName); });
}

bool GnomeDisplay::AssignedProfileTaken(const char* deviceName)
{
    return deviceName && d->Locked([&] { return d->colord.Taken(deviceName); });
}

void GnomeDisplay::RestoreDesktopProfiles()
{
    ColordClient::Lines lines;
    d->Locked([&] {
        // An earlier run's record is given back also where this run never
        // connected.
        if (d->colord.HasEarlierRecords())
            d->EnsureConnected();
        d->colord.RestoreAll(lines);
        return 0;
    });
    WriteLines(lines);
}

bool GnomeDisplay::HasEarlierProfilesToGiveBack()
{
    return d->Locked([&] { return d->colord.HasEarlierRecords(); });
}

GnomeProbe ProbeGnome()
{
    GnomeProbe probe;
    sd_bus* session = nullptr;
    if (sd_bus_open_user(&session) < 0 || !session)
        return probe;
    sdbus::Bus sessionBus(session);
    sd_bus_set_method_call_timeout(session, 2 * 1000 * 1000);
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", error.get(), &reply, "s", "org.gnome.Mutter.DisplayConfig")
        < 0) {
        return probe;
    }
    sdbus::Message answer(reply);
    int owned = 0;
    probe.mutter = sd_bus_message_read(answer.get(), "b", &owned) > 0 && owned;
    if (!probe.mutter)
        return probe;
    ColordClient colord;
    probe.colord = colord.Connect(probe.colordProblem);
    return probe;
}
