// Profiles of KWinDisplay: handing KWin the ICC profile it loads for an
// output, the lock check, and giving each output its own setting back.

#include "kwininternal.h"

#include "display/wayland/waylandclient.h"

#include <algorithm>

using namespace kwin;

namespace {

// The source that marks a setting as the program's: Ours pairs every path with it. So, where the
// management takes sources, an output showing the same path with another source does not count as
// holding the program's profile.
constexpr std::uint32_t iccSource = KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_ICC;

// KWin's answer to one configuration.
struct Answer
{
    // Set by the listener's events; Apply's wait stops on either. Both still false after the wait
    // means KWin gave no answer before the deadline, or the connection failed.
    bool applied = false;
    bool failed = false;
    std::string reason;
};

// The listener's data is the Answer on Apply's stack, and Apply destroys the configuration before
// it returns.
Answer* AnswerOf(void* data)
{
    return static_cast<Answer*>(data);
}

void Applied(void* data, kde_output_configuration_v2*)
{
    AnswerOf(data)->applied = true;
}

void Failed(void* data, kde_output_configuration_v2*)
{
    AnswerOf(data)->failed = true;
}

void FailureReason(void* data, kde_output_configuration_v2*, const char* reason)
{
    // A null reason becomes empty, which Apply reads as no reason and ends its line with a plain
    // period.
    AnswerOf(data)->reason = reason ? reason : "";
}

// Positional: the handlers must stay in the order of the listener's members (applied, failed,
// failure reason).
const kde_output_configuration_v2_listener configurationListener = { Applied, Failed, FailureReason };

// The output's setting as KWin shows it now, recorded as its own when the program first changes
// it. sourceKnown is carried over, so a device that names no source gives a setting whose source
// Matches ignores.
ProfileSetting SettingOf(const DeviceInfo& info)
{
    return ProfileSetting { info.iccPath, info.source, info.sourceKnown };
}

// A source KWin does not name (devices before version 7) or cannot be told
// (management before version 8) does not count.
bool Matches(const DeviceInfo& info, const ProfileSetting& setting, bool sourceSettable)
{
    // Example: the device has "/a.icc" with source sRGB, and Ours("/a.icc") asks for ICC. With
    // management version 8 and both sources known, this is false. Under version 7 it is true,
    // since the source cannot be told.
    return info.iccPath == setting.path
        && (!sourceSettable || !setting.sourceKnown || !info.sourceKnown || info.source == setting.source);
}

std::string SourceText(std::uint32_t source)
{
    switch (source) {
    case KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_SRGB:
        return "sRGB";
    case KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_ICC:
        return "ICC profile";
    case KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_EDID:
        return "EDID";
    default:
        // A number the three cases do not cover is shown raw, as "source 3".
        return "source " + std::to_string(source);
    }
}

ProfileSetting Ours(const std::string& path)
{
    // Each profile the program hands KWin asks for source ICC. Apply sends that source only where
    // SourceSettable.
    return ProfileSetting { path, iccSource, true };
}

// True when the output holds one of the program's profiles.
bool HoldsOurs(const DeviceInfo& info, const Assignment& assignment, bool sourceSettable)
{
    // An empty list of the program's profiles gives false, so such an assignment is never taken as
    // holding the program's profile.
    return std::any_of(assignment.record.ours.begin(), assignment.record.ours.end(),
                       [&](const std::string& path) { return Matches(info, Ours(path), sourceSettable); });
}

// "the ICC profile /x.icc", "no ICC profile (sRGB)" and the like, for the log.
std::string SettingText(const ProfileSetting& setting)
{
    // Example: path "" with sRGB known gives "no ICC profile, colour from sRGB".
    std::string text = setting.path.empty() ? std::string("no ICC profile") : "the ICC profile " + setting.path;
    if (setting.sourceKnown)
        text += ", colour from " + SourceText(setting.source);
    return text;
}

} // namespace

bool KWinDisplay::Impl::SourceSettable() const
{
    return session.ManagementVersion() >= KDE_OUTPUT_CONFIGURATION_V2_SET_COLOR_PROFILE_SOURCE_SINCE_VERSION;
}

// One configuration with the output's path and, where KWin takes it, its
// source; true when KWin applied it. The device may be gone when this
// returns: KWin's news is read while waiting for the answer.
bool KWinDisplay::Impl::Apply(Device& device, const ProfileSetting& setting, const std::string& failureText,
                              bool* refused)
{
    // Cleared first, so every false return, the early one included, leaves it false unless KWin
    // answered failed.
    if (refused)
        *refused = false;
    // Below this version no configuration is made at all.
    if (session.ManagementVersion() < firstProfileVersion) {
        Note("KWin (" + SocketText()
             + ") offers no output management that takes colour profiles (version 6 or later, Plasma 6): colour "
               "profiles cannot be set.");
        return false;
    }
    Answer answer;
    kde_output_configuration_v2* configuration = kde_output_management_v2_create_configuration(session.Management());
    kde_output_configuration_v2_add_listener(configuration, &configurationListener, &answer);
    kde_output_configuration_v2_set_icc_profile_path(configuration, device.proxy, setting.path.c_str());
    // The source goes only where the management takes it and the setting names one. Otherwise only
    // the path changes.
    if (SourceSettable() && setting.sourceKnown)
        kde_output_configuration_v2_set_color_profile_source(configuration, device.proxy, setting.source);
    kde_output_configuration_v2_apply(configuration);
    // KWin answers while it handles apply; a round trip more is for one
    // that would answer later.
    const Clock::time_point deadline = Clock::now() + wl::answerTimeout;
    // Each round trip dispatches KWin's events, which may set applied or failed. The loop stops on
    // an answer, on a failed round trip, or at the deadline. The deadline is tested after the
    // round trip, so at least one is made. Example: an answer in the first round trip ends the
    // loop after one pass.
    while (!answer.applied && !answer.failed && session.Roundtrip() && Clock::now() < deadline) { }
    kde_output_configuration_v2_destroy(configuration);
    wl_display_flush(session.Display()); // or KWin keeps it until the next request
    if (answer.applied)
        return true;
    // Only an answer of failed counts as refused. A timeout or a broken connection leaves it
    // false, so no retry is armed for those.
    if (refused)
        *refused = answer.failed;
    // An empty failureText is the silent mode the retry uses: no line, only the result.
    if (failureText.empty())
        return false;
    if (answer.failed)
        NoteEachTime(failureText + (answer.reason.empty() ? "." : ": " + answer.reason + "."));
    else if (session.Connected() || session.Stalled())
        NoteEachTime(failureText + ": KWin gave no answer (" + wl::NoAnswerText() + ").");
    else
        NoteEachTime(failureText + ": the connection to KWin broke.");
    return false;
}

KWinDisplay::Impl::AssignmentPlace KWinDisplay::Impl::Take(const Device& device)
{
    // A seen assignment with the exact output and monitor answers at once. Failing that, one for
    // the same monitor whose output is no longer attached is taken, so a monitor moved to another
    // connector keeps its record.
    const OutputKey key = KeyOf(device.info);
    auto found = std::find_if(assignments.begin(), assignments.end(),
                              [&](const Assignment& a) { return a.record.key == key; });
    if (found != assignments.end() && !found->unseen)
        return found;
    if (found == assignments.end()) {
        const auto attached = [&](const OutputKey& other) {
            // The device list is read afresh for each candidate.
            const std::vector<Device*> devices = session.Devices();
            return std::any_of(devices.begin(), devices.end(),
                               [&](const Device* d) { return KeyOf(d->info) == other; });
        };
        found = std::find_if(assignments.begin(), assignments.end(), [&](const Assignment& a) {
            // Only an assignment whose output is gone is moved. A monitor that also appears on a
            // second output while its first is still attached starts no move.
            return a.record.key.SameMonitor(key) && !attached(a.record.key);
        });
        if (found == assignments.end())
            return found;
    }
    // Reached only through the monitor search when the keys differ.
    const bool moved = !(found->record.key == key);
    found->record.key = key;
    // A seen assignment gets this far only by moving, so its changed key is written at once.
    if (!found->unseen) {
        SaveRecords();
        return found;
    }
    // First met since it was recorded: ours only while it holds ours.
    if (!HoldsOurs(device.info, *found, SourceSettable())) {
        NoteEachTime(key.output + " has " + SettingText(SettingOf(device.info))
                     + " in KWin, not the colour profile Rampkeeper gave it before: that is its own setting now.");
        assignments.erase(found);
        SaveRecords();
        return assignments.end();
    }
    found->unseen = false;
    found->path = device.info.iccPath;
    // The takeover answers for the device's present state, so the lock check reports only a later
    // change.
    found->checkedDone = device.doneCount;
    NoteEachTime(key.output + " still has the colour profile Rampkeeper gave it earlier (" + device.info.iccPath
                 + ") and did not give back: its own setting, " + SettingText(found->record.own)
                 + ", comes back when Rampkeeper is done with it.");
    // Unseen, path and checkedDone are not in the record, so only a move changes what is on disk.
    if (moved)
        SaveRecords();
    return found;
}

bool KWinDisplay::Impl::GiveBack(Device& device, AssignmentPlace assignment)
{
    const std::string name = assignment->record.key.output;
    const ProfileSetting own = assignment->record.own;
    // Three cases. The output holds its own setting already: the assignment is simply dropped. It
    // holds something not the program's: that setting stays and the assignment is dropped. It
    // holds the program's profile: its own setting is applied.
    if (Matches(device.info, own, SourceSettable())) {
        // Its own already: nothing to change.
    } else if (!HoldsOurs(device.info, *assignment, SourceSettable())) {
        NoteEachTime(name + " keeps " + SettingText(SettingOf(device.info))
                     + " in KWin: another program set it after Rampkeeper's change.");
    } else if (Apply(device, own, "KWin did not give " + name + " its own colour profile back")) {
        NoteEachTime(name + " has its own colour setting in KWin again: " + SettingText(own) + ".");
    } else {
        // The assignment and its record stay, for a later give-back or the next run.
        return false;
    }
    assignments.erase(assignment);
    SaveRecords();
    return true;
}

bool KWinDisplay::AssignProfile(const char* deviceName, const std::string& path)
{
    return d->Locked([&] {
        Device* device = d->DeviceFor(deviceName);
        if (!device)
            return false;
        // Read before Take, so an earlier run's record for this output is met and resolved here.
        d->ReadRecordsOnce();
        const std::string name = deviceName;
        auto found = d->Take(*device);
        if (path.empty())
            return found == d->assignments.end() || d->GiveBack(*device, found);
        const bool settable = d->SourceSettable();
        const ProfileSetting ours = Ours(path);
        // Already in force and shown by KWin: no configuration is sent.
        if (found != d->assignments.end() && found->path == path && Matches(device->info, ours, settable))
            return true;
        // Checked only where the device names its capabilities.
        if (device->info.capabilitiesKnown
            && !(device->info.capabilities & KDE_OUTPUT_DEVICE_V2_CAPABILITY_ICC_PROFILE)) {
            d->NoteEachTime("KWin cannot load a colour profile on " + name
                            + ": it offers no ICC profiles for this output.");
            return false;
        }
        if (found == d->assignments.end()) {
            Assignment fresh;
            fresh.record.key = Impl::KeyOf(device->info);
            // The output's setting before any change by the program, recorded as its own.
            fresh.record.own = SettingOf(device->info);
            found = d->assignments.insert(d->assignments.end(), std::move(fresh));
        }
        // Recorded before the change: whenever the program ends, the output
        // holds its own setting, the profile it had from the program, or
        // this one.
        std::vector<std::string> held { path };
        // Example: the list holds "/a" and "/b", the output shows "/b", and the new path is "/c".
        // The list becomes "/c", "/b", and "/a" is dropped.
        for (const std::string& other : found->record.ours) {
            if (other != path && Matches(device->info, Ours(other), settable))
                held.push_back(other);
        }
        found->record.ours = held;
        // Saved before the change. A failed save leaves a line, and the change still goes ahead.
        d->SaveRecords();
        // A new request replaces any pending retry.
        found->refused.clear();
        bool refused = false;
        // Apply is skipped where the output already shows the profile.
        if (!Matches(device->info, ours, settable)
            && !d->Apply(*device, ours, "KWin did not apply the colour profile " + path + " to " + name, &refused)) {
            // KWin refuses while it reconfigures the output: with lock on,
            // asked again (AssignedProfileHolds).
            if (refused) {
                // Armed only on an answer of failed. A timeout or a broken connection leaves
                // nothing pending.
                found->refused = path;
                found->retry.Start();
            }
            return false;
        }
        found->path = path;
        // Looked up again by name, as Apply read KWin's news and the device may be gone.
        // checkedDone is set so the lock check counts only later changes.
        if (const Device* now = d->Named(name))
            found->checkedDone = now->doneCount;
        return true;
    });
}

void KWinDisplay::Impl::RetryRefused(const std::string& name, Device& device, Assignment& assignment)
{
    // Before the back-off allows, nothing is sent and the refusal stays pending.
    if (!assignment.retry.Due())
        return;
    const std::string path = assignment.refused;
    if (!Apply(device, Ours(path), std::string())) {
        // Refused again, or no answer (the connection's own line says so).
        assignment.retry.Again();
        return;
    }
    assignment.refused.clear();
    assignment.path = path;
    // KWin's news was read while it applied: the device may be gone.
    if (const Device* now = Named(name))
        assignment.checkedDone = now->doneCount;
    NoteEachTime("KWin applied the colour profile " + path + " to " + name + " when asked again.");
}

bool KWinDisplay::AssignedProfileHolds(const char* deviceName)
{
    return d->Locked([&] {
        // With no name or no connection there is nothing to check: it counts as holding.
        if (!deviceName || !d->session.Connected())
            return true;
        // Takes in news without blocking, so the device's info and doneCount are current.
        d->session.ReadWithoutWaiting();
        Device* device = d->Named(deviceName);
        if (!device)
            return true;
        const OutputKey key = Impl::KeyOf(device->info);
        // Unseen assignments are not checked here; Take resolves them at the next assignment or
        // restore.
        auto found = std::find_if(d->assignments.begin(), d->assignments.end(),
                                  [&](const Assignment& a) { return !a.unseen && a.record.key == key; });
        // While a refusal is pending, the check only retries and reports holding.
        if (found != d->assignments.end() && !found->refused.empty()) {
            d->RetryRefused(deviceName, *device, *found);
            return true;
        }
        if (found == d->assignments.end() || found->path.empty()
            || Matches(device->info, Ours(found->path), d->SourceSettable()))
            return true;
        // Once per change: a profile KWin would not take back stays until
        // the output changes again.
        if (device->doneCount == found->checkedDone)
            return true;
        // Reports once per change. Example: checkedDone 3 and doneCount 4 gives false and sets 4;
        // the next call returns true until doneCount reaches 5.
        found->checkedDone = device->doneCount;
        d->NoteEachTime("Another program set " + key.output + " in KWin to " + SettingText(SettingOf(device->info))
                        + ".");
        return false;
    });
}

bool KWinDisplay::AssignedProfileTaken(const char* deviceName)
{
    return d->Locked([&] {
        // True only for a seen assignment of this output with a profile in force, no refusal
        // pending, and KWin showing that profile.
        const Device* device = deviceName && d->session.Connected() ? d->Named(deviceName) : nullptr;
        if (!device)
            return false;
        const OutputKey key = Impl::KeyOf(device->info);
        return std::any_of(d->assignments.begin(), d->assignments.end(), [&](const Assignment& a) {
            return !a.unseen && a.record.key == key && a.refused.empty() && !a.path.empty()
                && Matches(device->info, Ours(a.path), d->SourceSettable());
        });
    });
}

void KWinDisplay::RestoreDesktopProfiles()
{
    d->Locked([&] {
        // Read first, so outputs an earlier run changed are given back too.
        d->ReadRecordsOnce();
        if (d->assignments.empty())
            return 0;
        // What the program could not give back stays recorded, for the next
        // run to give back when it meets the output.
        const auto keepForLater = [&] {
            // Each assignment left is marked unseen. The next Take then checks whether its output
            // still holds the program's profile before taking it over.
            for (Assignment& assignment : d->assignments)
                assignment.unseen = true;
        };
        // Without a working round trip nothing can be given back. Every assignment stays recorded.
        if (!d->EnsureConnected() || !d->session.Roundtrip()) {
            // The line depends on whether the file on disk holds the assignments, that is, whether
            // a next run can give them back.
            d->NoteEachTime(d->recordHolds ? "KWin cannot be reached: the outputs keep the colour profiles Rampkeeper "
                                             "gave them until it next starts and gives them their own back."
                                           : "KWin cannot be reached: the outputs keep the colour profiles Rampkeeper "
                                             "gave them; System Settings, Display Configuration sets them back.");
            keepForLater();
            return 0;
        }
        // KWin's news is read while it applies: devices are looked up by name each time.
        std::vector<std::string> names;
        // Names first: each give-back reads KWin's news, which can change the device list while it
        // is walked.
        for (const Device* device : d->session.Devices())
            names.push_back(wl::AdapterName(device->info.name));
        for (const std::string& name : names) {
            Device* device = d->Named(name);
            if (!device)
                continue;
            // Take resolves unseen and moved assignments before any give-back.
            const auto found = d->Take(*device);
            if (found != d->assignments.end())
                d->GiveBack(*device, found);
        }
        const std::vector<Device*> devices = d->session.Devices();
        // Those left were either refused by KWin on an attached output, or belong to an output
        // that is absent.
        for (const Assignment& assignment : d->assignments) {
            const std::string& name = assignment.record.key.output;
            const bool attached = std::any_of(devices.begin(), devices.end(), [&](const Device* device) {
                return Impl::KeyOf(device->info) == assignment.record.key;
            });
            if (attached)
                continue; // KWin refused: its line says so
            d->NoteEachTime(d->recordHolds ? name
                                    + " is not attached: KWin keeps the colour profile Rampkeeper gave "
                                      "it until Rampkeeper next sees it and gives its own back."
                                           : name
                                    + " is not attached: KWin keeps the colour profile Rampkeeper gave "
                                      "it until it is set in System Settings, Display Configuration.");
        }
        // All leftovers, refused ones included, are handed to the next contact or the next run.
        keepForLater();
        return 0;
    });
}

bool KWinDisplay::HasEarlierProfilesToGiveBack()
{
    return d->Locked([&] {
        d->ReadRecordsOnce();
        // Also true after a restore that left assignments behind, since those are marked unseen
        // too.
        return std::any_of(d->assignments.begin(), d->assignments.end(),
                           [](const Assignment& assignment) { return assignment.unseen; });
    });
}
