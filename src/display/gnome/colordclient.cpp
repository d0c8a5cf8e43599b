/*
 * Makes a chosen ICC profile the default of each monitor's colord device over the system bus, and
 * gives each device its earlier default back. Assign records the wanted file per connector, and
 * AssignNow finds the device, gets or creates the colord profile, adds it and makes it the
 * default, recording what it replaced. Restore and RestoreAll undo this and delete the profiles
 * this client created. Signal handlers keep monitors_ up to date; while a call waits they are
 * queued in deferred_ and replayed by Drain, which Assign, Holds, RestoreAll and Tend run first.
 * Tend retries monitors still without a device once colord reports new ones.
 */
#include "colordclient.h"

#include "display/display.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdarg>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* service = "org.freedesktop.ColorManager";
constexpr const char* managerPath = "/org/freedesktop/ColorManager";
constexpr const char* managerInterface = "org.freedesktop.ColorManager";
constexpr const char* deviceInterface = "org.freedesktop.ColorManager.Device";
// colord asks polkit for every caller but root; polkit may take a while to
// answer, a hung daemon must not hold the loop much longer.
constexpr std::uint64_t callTimeoutUs = 10 * 1000 * 1000;
// How often a call's wait looks whether the exit has begun.
constexpr std::uint64_t exitSliceUs = 100 * 1000;

// A failed call in colord's terms.
ColordClient::Failure FailureOf(const sdbus::Error& error)
{
    const std::string name = error.Name();
    // An unset error (the bus closed, or the call never went out) counts, with the bus's own
    // errors for nobody answering, as colord missing.
    if (!error.Set() || name == "org.freedesktop.DBus.Error.ServiceUnknown"
        || name == "org.freedesktop.DBus.Error.NameHasNoOwner" || name == "org.freedesktop.DBus.Error.NoReply"
        || name == "org.freedesktop.DBus.Error.Disconnected" || name == "org.freedesktop.DBus.Error.Timeout") {
        return { ColordClient::Failure::Missing, "colord does not answer on the system bus" };
    }
    if (error.NameEndsWith(".NotAuthorized") || error.NameEndsWith(".FailedToAuthenticate")
        || name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.freedesktop.DBus.Error.AuthFailed") {
        // colord asks polkit for every caller but root; an active local
        // session may change its devices, an inactive or remote one not.
        return { ColordClient::Failure::NotAuthorized,
                 "colord refused (" + error.Text() + "): this session is not authorized to change colour profiles" };
    }
    // NotFound keeps colord's bare text: FindDevice and ProfileFor read the kind to try another
    // lookup, and AssignNow writes its own line for a missing device.
    if (error.NameEndsWith(".NotFound"))
        return { ColordClient::Failure::NotFound, error.Text() };
    return { ColordClient::Failure::Other, "colord refused: " + error.Text() };
}

std::string Md5Hex(const QByteArray& bytes)
{
    // Hex MD5 of the file's bytes; ProfileFor builds the profile id "icc-" plus this, so equal
    // bytes always give an equal id, which the FindProfileById fallback depends on.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toStdString();
}

} // namespace

ColordClient::~ColordClient()
{
    Disconnect();
}

bool ColordClient::Connect(std::string& why)
{
    // Starts from nothing: any earlier bus, its subscriptions and all device state learned from
    // colord are dropped first.
    Disconnect();
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0 || !raw) {
        why = "there is no system bus";
        return false;
    }
    sdbus::Bus bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), callTimeoutUs);
    // The four subscriptions, all with this client as userdata: device property changes, devices
    // added and removed, and changes of who owns colord's bus name.
    const struct
    {
        const char* rule;
        sd_bus_message_handler_t handler;
    } matches[] = {
        { "type='signal',interface='org.freedesktop.DBus.Properties',"
          "member='PropertiesChanged',arg0='org.freedesktop.ColorManager.Device'",
          &ColordClient::OnPropertiesChanged },
        { "type='signal',interface='org.freedesktop.ColorManager',"
          "member='DeviceAdded'",
          &ColordClient::OnDeviceAdded },
        { "type='signal',interface='org.freedesktop.ColorManager',"
          "member='DeviceRemoved'",
          &ColordClient::OnDeviceRemoved },
        { "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='org.freedesktop.ColorManager'",
          &ColordClient::OnOwnerChanged },
    };
    // Kept in a local vector; the client takes the bus and the slots only once all four matches
    // and the Ping succeed, so a failed Connect leaves Works false.
    std::vector<sdbus::Slot> subscriptions;
    for (const auto& match : matches) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_match(bus.get(), &slot, match.rule, match.handler, this) < 0) {
            why = "the system bus took no subscription";
            return false;
        }
        subscriptions.emplace_back(slot);
    }
    // Starts colord where the bus activates it, and tells whether it runs.
    sdbus::Error error;
    if (sd_bus_call_method(bus.get(), service, managerPath, "org.freedesktop.DBus.Peer", "Ping", error.get(), nullptr,
                           "")
        < 0) {
        why = FailureOf(error).text;
        return false;
    }
    bus_ = std::move(bus);
    matches_ = std::move(subscriptions);
    return true;
}

void ColordClient::Disconnect()
{
    // Queued news from the old connection goes with it, before the bus does.
    deferred_.clear();
    matches_.clear();
    bus_.reset();
    // Wanted paths survive, so a monitor that wanted a profile is pending again after a reconnect.
    Forget();
}

bool ColordClient::Works() const
{
    // A bus that sd-bus has closed counts as not working, even though the object is still there.
    return bus_ && sd_bus_is_open(bus_.get()) > 0;
}

int ColordClient::Descriptor() const
{
    // -1 without a bus, for a caller that then has nothing to poll.
    return bus_ ? sd_bus_get_fd(bus_.get()) : -1;
}

bool ColordClient::Call(const std::string& path, const char* interface, const char* member, Failure& failure,
                        sd_bus_message** reply, const char* types, ...)
{
    // Without a working bus, every call fails as Missing through the unset error.
    if (!Works()) {
        failure = FailureOf(sdbus::Error());
        return false;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &raw, service, path.c_str(), interface, member) < 0) {
        failure = { Failure::Other, "colord could not be asked" };
        return false;
    }
    sdbus::Message call(raw);
    va_list args;
    va_start(args, types);
    // A null or empty types string appends nothing. Otherwise the variadic arguments must match
    // types: "ssha{ss}" at the CreateProfileWithFd call takes id, "temp", fd, one entry count, key
    // and value.
    const int appended = types && *types ? sd_bus_message_appendv(call.get(), types, args) : 0;
    va_end(args);
    if (appended < 0) {
        failure = { Failure::Other, "colord could not be asked" };
        return false;
    }
    return Send(call.get(), failure, reply);
}

bool ColordClient::Send(sd_bus_message* call, Failure& failure, sd_bus_message** reply)
{
    struct Pending
    {
        bool done = false;
        sdbus::Message answer;
    } pending;
    // Only marks the call answered and keeps a reference to the reply, an error reply included;
    // Send inspects it after the loop.
    const auto answered = [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
        auto* p = static_cast<Pending*>(data);
        p->done = true;
        p->answer.reset(sd_bus_message_ref(m));
        return 0;
    };
    sd_bus_slot* rawSlot = nullptr;
    if (sd_bus_call_async(bus_.get(), &rawSlot, call, answered, &pending, callTimeoutUs) < 0) {
        failure = FailureOf(sdbus::Error());
        return false;
    }
    const sdbus::Slot slot(rawSlot); // going, it cancels a call still unanswered
    // Waited for in slices, so that an exit begun meanwhile on another
    // thread ends the wait by its deadline. What else arrives meanwhile is
    // kept for the next Drain, as a blocking call would leave it.
    inCall_ = true;
    // The loop ends when the answer came, when processing or waiting failed (r < 0), or when the
    // exit deadline has passed.
    bool late = false;
    int r = 0;
    while (!pending.done && r >= 0) {
        const auto deadline = ExitDeadline();
        const auto now = std::chrono::steady_clock::now();
        // A default-constructed time_point means no exit has begun.
        if (deadline != std::chrono::steady_clock::time_point {} && now >= deadline) {
            late = true;
            break;
        }
        // Dispatches one message. A signal among them is queued by its handler, since inCall_ is
        // set. A positive r means something happened, so processing goes on without a wait.
        r = sd_bus_process(bus_.get(), nullptr);
        if (r != 0)
            continue;
        std::uint64_t waitUs = exitSliceUs;
        if (deadline != std::chrono::steady_clock::time_point {}) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
            // The wait is capped by the slice and by the time left, and is at least 1 µs. Example:
            // 30 ms left gives a 30 ms wait; 2 s left gives 100 ms.
            waitUs = std::min<std::uint64_t>(waitUs, static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1)));
        }
        r = sd_bus_wait(bus_.get(), waitUs);
    }
    // Cleared before any return, so signals after the call are handled directly again.
    inCall_ = false;
    // Unanswered means either the deadline ran out (its own text) or sd-bus failed while
    // processing or waiting (Missing).
    if (!pending.done) {
        failure = late ? Failure { Failure::Missing, "colord did not answer before the exit's time ran out" }
                       : FailureOf(sdbus::Error());
        return false;
    }
    // An error reply still completes the call; its error is copied out and sorted by FailureOf.
    if (const sd_bus_error* error = sd_bus_message_get_error(pending.answer.get())) {
        sdbus::Error copy;
        sd_bus_error_copy(copy.get(), error);
        failure = FailureOf(copy);
        return false;
    }
    // Ownership of the reply passes to the caller, who wraps it; without reply it is released with
    // pending.
    if (reply)
        *reply = pending.answer.release();
    return true;
}

bool ColordClient::Deferred(sd_bus_message* message, sd_bus_message_handler_t handler)
{
    // Outside a call, handlers act at once. Inside one, acting would change monitors_ while
    // AssignNow is using it, and DrainOwnNews needs its own news to arrive through Drain.
    if (!inCall_)
        return false;
    // A reference is taken, since sd-bus drops its own once the handler returns.
    deferred_.push_back({ handler, sdbus::Message(sd_bus_message_ref(message)) });
    return true;
}

void ColordClient::Drain()
{
    // What arrived during calls first, in the order it came.
    for (auto& [handler, message] : std::exchange(deferred_, {})) {
        // Rewound so that the handler reads the message from its first argument.
        sd_bus_message_rewind(message.get(), 1);
        // inCall_ is false here, so the handler acts instead of queuing again.
        handler(message.get(), this, nullptr);
    }
    // When draining the bus reports failure, device state is forgotten, and monitors that want a
    // profile become pending.
    if (bus_ && !sdbus::Drain(bus_.get()))
        Forget();
}

// colord answers the client's own changes with PropertiesChanged, which would set changeHeard and
// overwrite previousDefault as if the user had chosen; both are saved and put back after the
// drain.
void ColordClient::DrainOwnNews(Monitor& m)
{
    const std::string device = m.device;
    const std::string desktops = m.previousDefault;
    const bool heard = m.changeHeard;
    Drain();
    // Unless the device went meanwhile, taking all that with it.
    if (m.device == device) {
        m.previousDefault = desktops;
        m.changeHeard = heard;
    }
}

// Everything learned from colord goes while what the caller wants stays: a monitor with a wanted
// path becomes pending for Tend. created_ is emptied too, so RestoreAll deletes none of those
// profiles.
void ColordClient::Forget()
{
    for (auto& [connector, m] : monitors_) {
        m.device.clear();
        m.ours.clear();
        m.heardDefault.clear();
        m.changeHeard = false;
        m.changed = false;
        m.previousDefault.clear();
        m.added.clear();
        m.pending = !m.wanted.empty();
        m.recordChecked = false;
    }
    created_.clear();
}

// Looked up first by the XRANDR_name property equal to the connector, then by each id in order.
// Any failure other than NotFound stops the search and stays in why. Example: connector not found,
// ids {a, b}, a not found, b found: the device is b's.
bool ColordClient::FindDevice(const std::string& connector, Monitor& m, Failure& why)
{
    sd_bus_message* raw = nullptr;
    if (Call(managerPath, managerInterface, "FindDeviceByProperty", why, &raw, "ss", "XRANDR_name",
             connector.c_str())) {
        sdbus::Message reply(raw);
        return sdbus::ReadString(reply.get(), 'o', m.device);
    }
    for (const std::string& id : m.ids) {
        // Checked at the top of the loop, so it looks at the failure of the lookup just made.
        if (why.kind != Failure::NotFound)
            return false;
        raw = nullptr;
        if (Call(managerPath, managerInterface, "FindDeviceById", why, &raw, "s", id.c_str())) {
            sdbus::Message reply(raw);
            return sdbus::ReadString(reply.get(), 'o', m.device);
        }
    }
    return false;
}

// Reads all of the device's properties in one call; colord lists Profiles with the default first,
// and DeviceId is read only when asked for.
bool ColordClient::DeviceProfiles(const std::string& device, std::vector<std::string>& profiles, std::string* id,
                                  Failure& problem)
{
    sd_bus_message* raw = nullptr;
    if (!Call(device, "org.freedesktop.DBus.Properties", "GetAll", problem, &raw, "s", deviceInterface))
        return false;
    sdbus::Message reply(raw);
    // Cleared, so a reply without a Profiles key leaves an empty list.
    profiles.clear();
    return sdbus::ReadDictionary(reply.get(), [&](const std::string& key, const sdbus::Variant& value) {
        if (key == "Profiles")
            profiles = value.paths;
        else if (key == "DeviceId" && id)
            *id = value.text;
    });
}

// Turns a file path into a colord profile object in up to three steps: a profile colord already
// has for that filename; one created from the file with id "icc-" plus the MD5 hex of its bytes;
// or an existing profile with that id. It returns an empty string, with problem set, when none of
// these works.
std::string ColordClient::ProfileFor(const std::string& path, Failure& problem)
{
    sd_bus_message* raw = nullptr;
    std::string profile;
    if (Call(managerPath, managerInterface, "FindProfileByFilename", problem, &raw, "s", path.c_str())) {
        sdbus::Message reply(raw);
        sdbus::ReadString(reply.get(), 'o', profile);
        return profile;
    }
    // Only NotFound goes on to creating; a missing colord or a refusal ends here.
    if (problem.kind != Failure::NotFound)
        return {};
    // colord reads the profile from the descriptor; the Filename goes with
    // it for the programs that open the file themselves (mutter included).
    QFile file(QString::fromLocal8Bit(path.c_str()));
    if (!file.open(QIODevice::ReadOnly)) {
        problem = { Failure::Other, "the file cannot be read" };
        return {};
    }
    // The id comes from the contents, so a file rewritten with other bytes gets another id.
    const std::string id = "icc-" + Md5Hex(file.readAll());
    file.close();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = { Failure::Other, "the file cannot be read" };
        return {};
    }
    raw = nullptr;
    const bool made = Call(managerPath, managerInterface, "CreateProfileWithFd", problem, &raw, "ssha{ss}", id.c_str(),
                           "temp", fd, 1, "Filename", path.c_str());
    close(fd);
    if (made) {
        sdbus::Message reply(raw);
        sdbus::ReadString(reply.get(), 'o', profile);
        // Only profiles this client created are listed; RestoreAll deletes them from colord.
        created_.push_back(profile);
        return profile;
    }
    // The same bytes under another name, made by someone else: the same profile.
    const Failure refused = problem;
    raw = nullptr;
    if (Call(managerPath, managerInterface, "FindProfileById", problem, &raw, "s", id.c_str())) {
        sdbus::Message reply(raw);
        sdbus::ReadString(reply.get(), 'o', profile);
    } else {
        problem = refused;
    }
    return profile;
}

bool ColordClient::Assign(const std::string& connector, const std::string& path,
                          const std::vector<std::string>& deviceIds, Lines& lines)
{
    Drain();
    // Assigning counts as handling any change the lock check reported, so Holds is true again
    // until new news arrives.
    Monitor& m = monitors_[connector];
    m.ids = deviceIds;
    m.changeHeard = false;
    if (path.empty()) {
        m.wanted.clear();
        m.pending = false;
        Restore(connector, m, lines);
        return true;
    }
    // Skipped with no calls when this path is already ours and the last default heard is ours.
    // Example: the same path again after GNOME Settings changed the default: heardDefault differs,
    // so it goes on.
    if (m.wanted == path && !m.ours.empty() && m.heardDefault == m.ours)
        return true;
    m.wanted = path;
    return AssignNow(connector, m, lines, false);
}

bool ColordClient::AssignNow(const std::string& connector, Monitor& m, Lines& lines, bool standalone)
{
    bool changing = false; // a call that changes the device was made
    // When a change call was made, the news it caused is drained as the client's own before the
    // failure line is written.
    const auto fail = [&](const Failure& why) {
        if (changing)
            DrainOwnNews(m);
        lines.push_back({ why.text + ": " + m.wanted + " is not the profile of " + connector + ".", standalone });
        return false;
    };
    // mutter makes the device a moment after the monitor appears, and again
    // when colord comes back: the hand-over finishes then (Tend).
    m.pending = true;
    if (!Works())
        return fail(FailureOf(sdbus::Error()));
    Failure problem;
    if (!FindDevice(connector, m, problem)) {
        // A device not heard from keeps what the program changed on it.
        if (problem.kind != Failure::NotFound)
            return fail(problem);
        // Cleared so that news about an older device path no longer matches this monitor.
        m.device.clear();
        lines.push_back({ "colord has no device for " + connector
                              + " yet (mutter makes one for each monitor it drives): " + m.wanted
                              + " follows when it does.",
                          standalone });
        // Returns without fail's line: the wanted profile follows once Tend finds a device.
        return false;
    }
    std::vector<std::string> profiles;
    if (!DeviceProfiles(m.device, profiles, &m.deviceId, problem))
        return fail(problem);
    // From here on the device exists, and a failure is not retried by Tend.
    m.pending = false;
    TakeOverRecord(m, profiles, lines);
    const std::string profile = ProfileFor(m.wanted, problem);
    if (profile.empty())
        return fail(problem);
    if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end()) {
        // colord puts a profile it has just created on the devices whose
        // default it once was (its mapping database), even as the default.
        std::vector<std::string> now;
        if (!DeviceProfiles(m.device, now, nullptr, problem))
            return fail(problem);
        // colord put the fresh profile first on a device that had another default: this counts as
        // our change, and that default is the one to give back.
        if (!now.empty() && now.front() == profile && !profiles.empty() && profiles.front() != profile) {
            if (!m.changed) {
                RecordChange(m.deviceId, profile, profiles.front(), lines);
                m.changed = true;
                m.previousDefault = profiles.front();
            }
            // Removed at the exit, which also takes it out of colord's database.
            m.added.push_back(profile);
            changing = true; // its news is colord's answer to this call
        }
        // What follows works from the list as it is now.
        profiles = now;
    }
    // Still not on the device: added as a soft profile, and listed in added for removal at the
    // exit.
    if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end()) {
        changing = true;
        if (!Call(m.device, deviceInterface, "AddProfile", problem, nullptr, "so", "soft", profile.c_str()))
            return fail(problem);
        m.added.push_back(profile);
    }
    if (!profiles.empty() && profiles.front() != profile) {
        // colord keeps a device's profiles newest first and lists the hard
        // ones before the soft ones; MakeProfileDefault moves a profile up
        // only from below the first place, which a profile just added holds.
        // Making the default the default again first takes that place.
        changing = true;
        // Recorded before the change: whenever the program ends, the
        // record names the default to give back.
        RecordChange(m.deviceId, profile, m.changed ? m.previousDefault : profiles.front(), lines);
        // A refusal of either call ends through fail, with that call's reason.
        if (!Call(m.device, deviceInterface, "MakeProfileDefault", problem, nullptr, "o", profiles.front().c_str())
            || !Call(m.device, deviceInterface, "MakeProfileDefault", problem, nullptr, "o", profile.c_str()))
            return fail(problem);
        // Recorded only on the first change, so later assigns keep the desktop's own default.
        // Example: default A, assign P1 records A; assigning P2 then finds P1 first but still
        // keeps A.
        if (!m.changed) {
            m.changed = true;
            m.previousDefault = profiles.front();
        }
        std::vector<std::string> now;
        if (!DeviceProfiles(m.device, now, nullptr, problem))
            return fail(problem);
        // Read back to confirm that colord really made it the default.
        if (now.empty() || now.front() != profile)
            return fail({ Failure::Other, "colord kept another profile as the default" });
    }
    m.ours = profile;
    m.oursFile = m.wanted;
    // heardDefault is set to ours so that Taken is true at once, without waiting for colord's
    // signal.
    m.heardDefault = profile;
    DrainOwnNews(m);
    m.changeHeard = false;
    lines.push_back({ "colord: " + m.wanted + " is the default profile of device " + m.deviceId + " (" + connector
                          + "); mutter loads its calibration.",
                      standalone });
    return true;
}

void ColordClient::Restore(const std::string& connector, Monitor& m, Lines& lines)
{
    // Nothing to give back; ours is cleared so that Holds and Taken no longer claim this monitor.
    if (m.device.empty() || (!m.changed && m.added.empty())) {
        m.ours.clear();
        return;
    }
    Failure problem;
    std::vector<std::string> profiles;
    bool ok = DeviceProfiles(m.device, profiles, nullptr, problem);
    // A default someone chose since is theirs: only ours is put back.
    const bool oursInForce = ok && !profiles.empty() && profiles.front() == m.ours;
    bool gaveBack = false;
    // The earlier default returns only while ours is still first and that earlier profile is still
    // on the device.
    if (ok && m.changed && oursInForce && !m.previousDefault.empty()
        && std::find(profiles.begin(), profiles.end(), m.previousDefault) != profiles.end()) {
        gaveBack
            = Call(m.device, deviceInterface, "MakeProfileDefault", problem, nullptr, "o", m.previousDefault.c_str());
        ok = gaveBack;
    }
    // Removals run only while every step so far has succeeded; a profile no longer on the device
    // is skipped.
    for (const std::string& profile : m.added) {
        if (ok && std::find(profiles.begin(), profiles.end(), profile) != profiles.end())
            ok = Call(m.device, deviceInterface, "RemoveProfile", problem, nullptr, "o", profile.c_str());
    }
    if (ok) {
        RecordChange(m.deviceId, std::string(), std::string(), lines);
        std::string text = "colord: device " + m.deviceId + " (" + connector + ") has ";
        // previousDefault set but not given back means ours was no longer first: someone chose
        // another default since.
        text += gaveBack || m.previousDefault.empty() ? "its own default profile back"
                                                      : "the default profile chosen since";
        if (!m.added.empty())
            text += "; the profile Rampkeeper added is removed";
        lines.push_back({ text + ".", false });
    } else {
        lines.push_back({ problem.text + ": device " + m.deviceId + " (" + connector
                              + ") did not get its own default profile back.",
                          false });
    }
    // Cleared whether or not the restore worked, so a second Restore makes no calls.
    m.changed = false;
    m.previousDefault.clear();
    m.added.clear();
    m.ours.clear();
    Drain();
}

bool ColordClient::Holds(const std::string& connector)
{
    Drain();
    auto found = monitors_.find(connector);
    // True unless this client has a profile in force there and heard another default since.
    // Example: ours set, then PropertiesChanged lists another first: false until the next Assign.
    return found == monitors_.end() || found->second.ours.empty() || !found->second.changeHeard;
}

bool ColordClient::Taken(const std::string& connector) const
{
    auto found = monitors_.find(connector);
    if (found == monitors_.end())
        return false;
    const Monitor& m = found->second;
    // Answers from state only, without a drain. oursFile must match wanted, so a profile from an
    // earlier path does not count as taken.
    return !m.wanted.empty() && !m.ours.empty() && m.oursFile == m.wanted && m.heardDefault == m.ours;
}

void ColordClient::RestoreAll(Lines& lines)
{
    Drain();
    for (auto& [connector, m] : monitors_) {
        // Wanted is cleared first, so later news or Forget cannot mark the monitor pending again.
        m.wanted.clear();
        m.pending = false;
        Restore(connector, m, lines);
    }
    RestoreEarlierRuns(lines);
    Failure problem;
    // Each profile this client created is deleted; a failed delete is not reported.
    for (const std::string& profile : created_)
        Call(managerPath, managerInterface, "DeleteProfile", problem, nullptr, "o", profile.c_str());
    created_.clear();
    // Takes in the news these calls caused.
    Drain();
}

void ColordClient::Tend(Lines& lines)
{
    Drain();
    // A pass runs only after DeviceAdded or an owner change; the flag is cleared here, so one
    // burst of news gives one pass.
    if (!std::exchange(devicesAdded_, false))
        return;
    for (auto& [connector, m] : monitors_) {
        if (m.pending && !m.wanted.empty()) {
            Lines quiet;
            // Still no device: the line was written when it was wanted.
            if (AssignNow(connector, m, quiet, true) || !m.pending)
                lines.insert(lines.end(), quiet.begin(), quiet.end());
        }
    }
}

bool ColordClient::TendDue() const
{
    if (!Works())
        return false;
    std::uint64_t timeout = 0;
    // A timeout of 0: messages wait in the queue.
    return devicesAdded_ || !deferred_.empty() || (sd_bus_get_timeout(bus_.get(), &timeout) > 0 && timeout == 0);
}

int ColordClient::OnPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error*)
{
    // Queued before the message is read, so that the later replay reads it whole.
    if (static_cast<ColordClient*>(self)->Deferred(message, &ColordClient::OnPropertiesChanged))
        return 0;
    auto* client = static_cast<ColordClient*>(self);
    const char* path = sd_bus_message_get_path(message);
    std::string interface;
    // The first argument is the interface name, which the match rule already limits to colord's
    // Device interface.
    if (!path || !sdbus::ReadString(message, 's', interface))
        return 0;
    for (auto& [connector, m] : client->monitors_) {
        // Only a known monitor's device counts; the loop stops at the first match.
        if (m.device != path)
            continue;
        sdbus::ReadDictionary(message, [&](const std::string& key, const sdbus::Variant& value) {
            if (key != "Profiles")
                return;
            // The first profile in the list is the default; an empty list leaves no default heard.
            m.heardDefault = value.paths.empty() ? std::string() : value.paths.front();
            if (!m.ours.empty() && m.heardDefault != m.ours) {
                m.changeHeard = true;
                // The user's choice (GNOME Settings): theirs to get back at the exit.
                if (!m.heardDefault.empty())
                    m.previousDefault = m.heardDefault;
            }
        });
        break;
    }
    return 0;
}

int ColordClient::OnDeviceAdded(sd_bus_message* message, void* self, sd_bus_error*)
{
    if (static_cast<ColordClient*>(self)->Deferred(message, &ColordClient::OnDeviceAdded))
        return 0;
    // Only a flag; Tend does the work outside the signal.
    static_cast<ColordClient*>(self)->devicesAdded_ = true;
    return 0;
}

int ColordClient::OnDeviceRemoved(sd_bus_message* message, void* self, sd_bus_error*)
{
    if (static_cast<ColordClient*>(self)->Deferred(message, &ColordClient::OnDeviceRemoved))
        return 0;
    auto* client = static_cast<ColordClient*>(self);
    std::string device;
    if (!sdbus::ReadString(message, 'o', device))
        return 0;
    // Every monitor on that device is cleared; the loop does not stop at the first.
    for (auto& [connector, m] : client->monitors_) {
        if (m.device != device)
            continue;
        // Its profiles and our changes went with it; a new device for the
        // monitor gets the wanted profile again.
        m.device.clear();
        m.ours.clear();
        m.changed = false;
        m.previousDefault.clear();
        m.added.clear();
        // Pending again when it wants a profile, so Tend assigns it once a new device appears.
        m.pending = !m.wanted.empty();
        m.recordChecked = false;
    }
    return 0;
}

int ColordClient::OnOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*)
{
    if (static_cast<ColordClient*>(self)->Deferred(message, &ColordClient::OnOwnerChanged))
        return 0;
    // colord restarted or went: its devices and the profiles we gave it are
    // gone; mutter makes new devices when it is back.
    auto* client = static_cast<ColordClient*>(self);
    client->Forget();
    // Set so that the next Tend retries every pending monitor.
    client->devicesAdded_ = true;
    return 0;
}
