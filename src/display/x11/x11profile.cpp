// Telling colour-managed programs which profile describes each monitor, the
// way the "ICC Profiles in X" convention (version 0.4) has it: the profile's
// bytes as 8-bit CARDINALs in the RandR output's _ICC_PROFILE, and for the
// monitors the screen counts, in the root window's _ICC_PROFILE (the first)
// and _ICC_PROFILE_1, _ICC_PROFILE_2 … (the others, numbered as Xinerama
// numbers them), with _ICC_PROFILE_IN_X_VERSION beside them.

#include "x11internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace x11;

namespace {

const char* const profileName = "_ICC_PROFILE";
const char* const versionName = "_ICC_PROFILE_IN_X_VERSION";
// Version 0.4 as the convention writes it: major * 100 + minor, in ASCII,
// of type STRING.
const char versionText[] = "4";
// Room in a request for its own fields: 24 bytes, 28 with a big request.
constexpr std::size_t requestHeaderRoom = 32;

std::string RootPropertyName(std::size_t number)
{
    return number == 0 ? std::string(profileName) : std::string(profileName) + "_" + std::to_string(number);
}

// _ICC_PROFILE or _ICC_PROFILE_<number>: a monitor's profile on the root.
bool IsRootProfileName(const std::string& name)
{
    const std::size_t base = std::strlen(profileName);
    if (name.compare(0, base, profileName) != 0)
        return false;
    if (name.size() == base)
        return true;
    if (name.size() < base + 2 || name[base] != '_')
        return false;
    return std::all_of(name.begin() + base + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Beside each profile published here, a mark of this program's own naming
// says which run wrote which bytes: "<process> <host> <size> <hash>"
// (STRING). The exit path withdraws both; a start after a crash finds the
// marks the crashed run left (ClearAbandoned).
const char* const markPrefix = "_RAMPKEEPER";

std::string MarkName(const ProfilePlace& place)
{
    return markPrefix + place.name;
}

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "-";
    return name[0] ? std::string(name) : std::string("-");
}

std::string MarkText(const ProfileFingerprint& written)
{
    return std::to_string(getpid()) + " " + HostName() + " " + std::to_string(written.size) + " "
        + std::to_string(written.hash);
}

struct Mark
{
    long long process = 0;
    std::string host;
    ProfileFingerprint written;
};

bool ParseMark(const std::string& text, Mark& mark)
{
    std::istringstream in(text);
    return static_cast<bool>(in >> mark.process >> mark.host >> mark.written.size >> mark.written.hash)
        && mark.process > 0;
}

std::string ProcessName(long long process)
{
    std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Whether the run that left a mark may still be going: another machine's
// cannot be told (so it may), a process number this machine no longer runs,
// or now runs under another name, is a run that ended.
bool RunMayGoOn(const Mark& mark)
{
    if (mark.host != HostName())
        return true;
    if (mark.process == static_cast<long long>(getpid()))
        return false;
    if (::kill(static_cast<pid_t>(mark.process), 0) != 0 && errno == ESRCH)
        return false;
    return ProcessName(mark.process) == ProcessName(static_cast<long long>(getpid()));
}

bool Failed(xcb_connection_t* c, xcb_void_cookie_t cookie, std::uint8_t* code = nullptr)
{
    XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    if (error && code)
        *code = error->error_code;
    return error != nullptr;
}

// One monitor as the server lists it (RandR 1.5, the list Xinerama answers
// from): the primary first, then the others in CRTC order.
struct ListedMonitor
{
    bool primary = false;
    bool atOrigin = false;
    std::vector<xcb_randr_output_t> outputs;
};

} // namespace

xcb_atom_t X11Display::Impl::Atom(const std::string& name)
{
    auto found = atoms.find(name);
    if (found != atoms.end())
        return found->second;
    xcb_connection_t* c = connection.get();
    ++roundTrips;
    auto reply
        = Take(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), xcb_intern_atom_reply);
    if (!reply || reply->atom == XCB_NONE)
        return XCB_NONE;
    atoms[name] = reply->atom;
    return reply->atom;
}

std::vector<ProfilePlace> X11Display::Impl::PlacesOf(const char* deviceName)
{
    if (!deviceName || !EnsureConnected() || !randrUsable)
        return {};
    const Snapshot& snap = SnapshotForThread(false);
    if (xwayland) {
        // The Wayland compositor manages colour; an X profile would make
        // the programs that read it convert a second time.
        Note("XWayland on " + DisplayText() + " leaves colour to the compositor: color profiles are not published.");
        return {};
    }
    const OutputRecord* output = snap.Find(deviceName);
    if (!output)
        return {};
    std::vector<ProfilePlace> places { { output->name, profileName } };
    if (!output->hasCurrent)
        return places;
    if (!randrMonitors) {
        Note("The X server " + DisplayText()
             + " has no RandR 1.5: color profiles are published on the outputs only, not on the root window.");
        return places;
    }

    xcb_connection_t* c = connection.get();
    ++roundTrips;
    auto reply = Take(c, xcb_randr_get_monitors(c, root, 1), xcb_randr_get_monitors_reply);
    if (!reply)
        return places;
    std::vector<ListedMonitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        ListedMonitor monitor;
        monitor.primary = it.data->primary != 0;
        monitor.atOrigin = it.data->x == 0 && it.data->y == 0;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
        monitors.push_back(std::move(monitor));
    }
    // The root's own _ICC_PROFILE is the primary monitor's, and the server
    // lists that one first; without one it is the monitor at the origin.
    if (std::none_of(monitors.begin(), monitors.end(), [](const ListedMonitor& m) { return m.primary; })) {
        auto origin = std::find_if(monitors.begin(), monitors.end(), [](const ListedMonitor& m) { return m.atOrigin; });
        if (origin != monitors.end())
            std::rotate(monitors.begin(), origin, origin + 1);
    }
    for (std::size_t k = 0; k < monitors.size(); ++k) {
        const std::vector<xcb_randr_output_t>& outputs = monitors[k].outputs;
        if (std::find(outputs.begin(), outputs.end(), output->id) == outputs.end())
            continue;
        // Mirrored outputs make one monitor; the first of them in the
        // screen's order speaks for it (its association holds the ramp).
        for (const OutputRecord& other : snap.outputs) {
            if (std::find(outputs.begin(), outputs.end(), other.id) == outputs.end())
                continue;
            if (other.id == output->id)
                places.push_back({ std::string(), RootPropertyName(k) });
            break;
        }
        break;
    }
    return places;
}

PlaceHolds X11Display::Impl::Check(const ProfilePlace& place, const ProfileFingerprint& expected)
{
    if (!EnsureConnected() || !randrUsable)
        return PlaceHolds::Unknown;
    xcb_connection_t* c = connection.get();
    const xcb_atom_t atom = Atom(place.name);
    if (atom == XCB_NONE)
        return PlaceHolds::Unknown;
    // Enough 32-bit units for the expected bytes and one more, so that a
    // longer value shows in bytes_after.
    const auto units = static_cast<std::uint32_t>(std::min<std::uint64_t>(expected.size / 4 + 1, 0x3fffffff));
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::uint64_t total = 0;
    ProfileFingerprint found;
    if (place.adapter.empty()) {
        ++roundTrips;
        auto reply
            = Take(c, xcb_get_property(c, 0, root, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, units), xcb_get_property_reply);
        if (!reply)
            return PlaceHolds::Unknown;
        type = reply->type;
        format = reply->format;
        const int length = xcb_get_property_value_length(reply.get());
        total = std::uint64_t(length) + reply->bytes_after;
        found = FingerprintOf(
            { static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length) });
    } else {
        const OutputRecord* output = SnapshotForThread(false).Find(place.adapter.c_str());
        if (!output)
            return PlaceHolds::Unknown;
        ++roundTrips;
        auto reply
            = Take(c, xcb_randr_get_output_property(c, output->id, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, units, 0, 0),
                   xcb_randr_get_output_property_reply);
        if (!reply)
            return PlaceHolds::Unknown;
        type = reply->type;
        format = reply->format;
        const int length = xcb_randr_get_output_property_data_length(reply.get());
        total = std::uint64_t(length) + reply->bytes_after;
        found = FingerprintOf({ reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get())),
                                static_cast<std::size_t>(length) });
    }
    if (type == XCB_NONE)
        return PlaceHolds::Nothing;
    if (type != XCB_ATOM_CARDINAL || format != 8 || total != expected.size)
        return PlaceHolds::SomethingElse;
    return found == expected ? PlaceHolds::Expected : PlaceHolds::SomethingElse;
}

// A profile larger than one request allows goes in parts: the first replaces
// the property, the others are appended to it. xcb closes the connection
// outright on a request over the limit, so the parts stay within it.
bool X11Display::Impl::Publish(const ProfilePlace& place, std::string_view profile)
{
    if (profile.empty() || !EnsureConnected() || !randrUsable)
        return false;
    xcb_connection_t* c = connection.get();
    const xcb_atom_t atom = Atom(place.name);
    const xcb_atom_t versionAtom = place.adapter.empty() ? Atom(versionName) : XCB_NONE;
    if (atom == XCB_NONE || (place.adapter.empty() && versionAtom == XCB_NONE))
        return false;
    xcb_randr_output_t output = XCB_NONE;
    if (!place.adapter.empty()) {
        const OutputRecord* record = SnapshotForThread(false).Find(place.adapter.c_str());
        if (!record)
            return false;
        output = record->id;
    }

    const std::size_t maxBytes = requestLimit ? requestLimit : std::size_t(xcb_get_maximum_request_length(c)) * 4;
    const std::size_t part = maxBytes > requestHeaderRoom + 4 ? (maxBytes - requestHeaderRoom) & ~std::size_t(3) : 4;
    const auto* data = reinterpret_cast<const std::uint8_t*>(profile.data());
    const std::size_t size = profile.size();
    std::vector<xcb_void_cookie_t> cookies;
    for (std::size_t offset = 0; offset < size; offset += part) {
        const auto length = static_cast<std::uint32_t>(std::min(part, size - offset));
        const std::uint8_t mode = offset == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND;
        cookies.push_back(output == XCB_NONE ? xcb_change_property_checked(c, mode, root, atom, XCB_ATOM_CARDINAL, 8,
                                                                           length, data + offset)
                                             : xcb_randr_change_output_property_checked(
                                                 c, output, atom, XCB_ATOM_CARDINAL, 8, mode, length, data + offset));
    }
    ++roundTrips;
    bool replaced = false;
    bool ok = true;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        const bool failed = Failed(c, cookies[i]);
        if (i == 0)
            replaced = !failed;
        ok = ok && !failed;
    }
    if (!ok) {
        // Half a profile is worse than none.
        if (replaced)
            Withdraw(place);
        return false;
    }
    if (output == XCB_NONE) {
        ++roundTrips;
        Failed(c,
               xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, root, versionAtom, XCB_ATOM_STRING, 8,
                                           std::strlen(versionText), versionText));
    }
    const xcb_atom_t markAtom = Atom(MarkName(place));
    if (markAtom != XCB_NONE) {
        const std::string mark = MarkText(FingerprintOf(profile));
        const auto length = static_cast<std::uint32_t>(mark.size());
        ++roundTrips;
        Failed(c, output == XCB_NONE ? xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, root, markAtom,
                                                                   XCB_ATOM_STRING, 8, length, mark.data())
                                     : xcb_randr_change_output_property_checked(c, output, markAtom, XCB_ATOM_STRING,
                                                                                8, XCB_PROP_MODE_REPLACE, length,
                                                                                mark.data()));
    }
    return true;
}

void X11Display::Impl::RemoveMark(const ProfilePlace& place, xcb_randr_output_t output)
{
    xcb_connection_t* c = connection.get();
    const xcb_atom_t markAtom = Atom(MarkName(place));
    if (markAtom == XCB_NONE)
        return;
    ++roundTrips;
    // An output without the property answers BadName: nothing to remove.
    Failed(c, output == XCB_NONE ? xcb_delete_property_checked(c, root, markAtom)
                                 : xcb_randr_delete_output_property_checked(c, output, markAtom));
}

std::vector<AbandonedProfile> X11Display::Impl::ClearAbandoned()
{
    std::vector<AbandonedProfile> found;
    if (!EnsureConnected() || !randrUsable || xwayland)
        return found;
    xcb_connection_t* c = connection.get();
    const std::size_t prefix = std::strlen(markPrefix);
    // The root window's and each output's properties, by name.
    auto marksIn = [&](const xcb_atom_t* atoms, int count) {
        std::vector<xcb_get_atom_name_cookie_t> cookies;
        for (int i = 0; i < count; ++i)
            cookies.push_back(xcb_get_atom_name(c, atoms[i]));
        ++roundTrips;
        std::vector<std::pair<xcb_atom_t, std::string>> marks;
        for (int i = 0; i < count; ++i) {
            auto name = Take(c, cookies[static_cast<std::size_t>(i)], xcb_get_atom_name_reply);
            if (!name)
                continue;
            const std::string text(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
            if (text.compare(0, prefix, markPrefix) == 0 && IsRootProfileName(text.substr(prefix)))
                marks.emplace_back(atoms[i], text.substr(prefix));
        }
        return marks;
    };
    auto settle = [&](const ProfilePlace& place, xcb_randr_output_t output, const std::string& text) {
        Mark mark;
        const bool parsed = ParseMark(text, mark);
        if (parsed && RunMayGoOn(mark))
            return;
        const PlaceHolds holds = parsed ? Check(place, mark.written) : PlaceHolds::Unknown;
        if (holds == PlaceHolds::Expected) {
            found.push_back({ place, mark.process, Withdraw(place) });
            return;
        }
        RemoveMark(place, output);
        if (holds == PlaceHolds::SomethingElse)
            found.push_back({ place, mark.process, false });
    };

    ++roundTrips;
    if (auto list = Take(c, xcb_list_properties(c, root), xcb_list_properties_reply)) {
        for (const auto& [atom, name] :
             marksIn(xcb_list_properties_atoms(list.get()), xcb_list_properties_atoms_length(list.get()))) {
            ++roundTrips;
            auto value = Take(c, xcb_get_property(c, 0, root, atom, XCB_ATOM_STRING, 0, 64), xcb_get_property_reply);
            if (!value)
                continue;
            settle({ std::string(), name },
                   XCB_NONE,
                   std::string(static_cast<const char*>(xcb_get_property_value(value.get())),
                               static_cast<std::size_t>(xcb_get_property_value_length(value.get()))));
        }
    }
    const x11::Snapshot& snap = SnapshotForThread(true);
    for (const x11::OutputRecord& output : snap.outputs) {
        ++roundTrips;
        auto list = Take(c, xcb_randr_list_output_properties(c, output.id), xcb_randr_list_output_properties_reply);
        if (!list)
            continue;
        for (const auto& [atom, name] : marksIn(xcb_randr_list_output_properties_atoms(list.get()),
                                                xcb_randr_list_output_properties_atoms_length(list.get()))) {
            ++roundTrips;
            auto value = Take(c, xcb_randr_get_output_property(c, output.id, atom, XCB_ATOM_STRING, 0, 64, 0, 0),
                              xcb_randr_get_output_property_reply);
            if (!value)
                continue;
            settle({ output.name, name }, output.id,
                   std::string(reinterpret_cast<const char*>(xcb_randr_get_output_property_data(value.get())),
                               static_cast<std::size_t>(xcb_randr_get_output_property_data_length(value.get()))));
        }
    }
    return found;
}

bool X11Display::Impl::Withdraw(const ProfilePlace& place)
{
    if (!EnsureConnected() || !randrUsable)
        return false;
    xcb_connection_t* c = connection.get();
    const xcb_atom_t atom = Atom(place.name);
    if (atom == XCB_NONE)
        return false;
    if (place.adapter.empty()) {
        ++roundTrips;
        const bool ok = !Failed(c, xcb_delete_property_checked(c, root, atom));
        RemoveMark(place, XCB_NONE);
        WithdrawVersionWhenAlone();
        return ok;
    }
    const OutputRecord* output = SnapshotForThread(false).Find(place.adapter.c_str());
    if (!output)
        return true; // the output is gone, and its properties with it
    ++roundTrips;
    std::uint8_t code = 0;
    // Deleting a property the output does not have gives BadName.
    const bool ok
        = !Failed(c, xcb_randr_delete_output_property_checked(c, output->id, atom), &code) || code == XCB_NAME;
    RemoveMark(place, output->id);
    return ok;
}

// The version speaks for the profiles on the root window: it goes with the
// last of them, when it is still the one written here.
void X11Display::Impl::WithdrawVersionWhenAlone()
{
    xcb_connection_t* c = connection.get();
    ++roundTrips;
    auto list = Take(c, xcb_list_properties(c, root), xcb_list_properties_reply);
    if (!list)
        return;
    const xcb_atom_t* listed = xcb_list_properties_atoms(list.get());
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (int i = 0; i < xcb_list_properties_atoms_length(list.get()); ++i)
        names.push_back(xcb_get_atom_name(c, listed[i]));
    ++roundTrips;
    bool profileLeft = false;
    for (const xcb_get_atom_name_cookie_t& cookie : names) {
        auto name = Take(c, cookie, xcb_get_atom_name_reply);
        if (name
            && IsRootProfileName(
                std::string(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()))))
            profileLeft = true;
    }
    const xcb_atom_t versionAtom = Atom(versionName);
    if (profileLeft || versionAtom == XCB_NONE)
        return;
    ++roundTrips;
    auto version
        = Take(c, xcb_get_property(c, 0, root, versionAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), xcb_get_property_reply);
    if (!version || version->type != XCB_ATOM_STRING || version->format != 8
        || xcb_get_property_value_length(version.get()) != static_cast<int>(std::strlen(versionText))
        || std::memcmp(xcb_get_property_value(version.get()), versionText, std::strlen(versionText)) != 0)
        return;
    ++roundTrips;
    Failed(c, xcb_delete_property_checked(c, root, versionAtom));
}

std::vector<ProfilePlace> X11Display::ProfilePlaces(const char* deviceName)
{
    return d->Locked([&] { return d->PlacesOf(deviceName); });
}

PlaceHolds X11Display::CheckProfilePlace(const ProfilePlace& place, const ProfileFingerprint& expected)
{
    return d->Locked([&] { return d->Check(place, expected); });
}

bool X11Display::PublishProfile(const ProfilePlace& place, std::string_view profile)
{
    return d->Locked([&] { return d->Publish(place, profile); });
}

bool X11Display::WithdrawProfile(const ProfilePlace& place)
{
    return d->Locked([&] { return d->Withdraw(place); });
}

std::vector<AbandonedProfile> X11Display::ClearAbandonedProfiles()
{
    return d->Locked([&] { return d->ClearAbandoned(); });
}

void X11Display::LimitRequestSize(std::size_t bytes)
{
    d->Locked([&] {
        d->requestLimit = bytes;
        return 0;
    });
}
