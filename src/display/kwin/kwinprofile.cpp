// Profiles of KWinDisplay: handing KWin the ICC profile it loads for an
// output, the lock check, and giving each output its own setting back.

#include "kwininternal.h"

#include "display/wayland/waylandclient.h"

using namespace kwin;

namespace {

constexpr std::uint32_t iccSource = KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_ICC;

// KWin's answer to one configuration.
struct Answer
{
    bool applied = false;
    bool failed = false;
    std::string reason;
};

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
    AnswerOf(data)->reason = reason ? reason : "";
}

const kde_output_configuration_v2_listener configurationListener = { Applied, Failed, FailureReason };

ProfileSetting SettingOf(const DeviceInfo& info)
{
    return ProfileSetting { info.iccPath, info.source, info.sourceKnown };
}

// A source KWin does not name (devices before version 7) or cannot be told
// (management before version 8) does not count.
bool Matches(const DeviceInfo& info, const ProfileSetting& setting, bool sourceSettable)
{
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
        return "source " + std::to_string(source);
    }
}

// "the ICC profile /x.icc", "no ICC profile (sRGB)" and the like, for the log.
std::string SettingText(const ProfileSetting& setting)
{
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
bool KWinDisplay::Impl::Apply(Device& device, const ProfileSetting& setting, const std::string& failureText)
{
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
    if (SourceSettable() && setting.sourceKnown)
        kde_output_configuration_v2_set_color_profile_source(configuration, device.proxy, setting.source);
    kde_output_configuration_v2_apply(configuration);
    // KWin answers while it handles apply; a round trip more is for one
    // that would answer later.
    const Clock::time_point deadline = Clock::now() + wl::answerTimeout;
    while (!answer.applied && !answer.failed && session.Roundtrip() && Clock::now() < deadline) { }
    kde_output_configuration_v2_destroy(configuration);
    wl_display_flush(session.Display()); // or KWin keeps it until the next request
    if (answer.applied)
        return true;
    if (answer.failed)
        NoteEachTime(failureText + (answer.reason.empty() ? "." : ": " + answer.reason + "."));
    else if (session.Connected() || session.Stalled())
        NoteEachTime(failureText + ": KWin gave no answer (" + wl::NoAnswerText() + ").");
    else
        NoteEachTime(failureText + ": the connection to KWin broke.");
    return false;
}

bool KWinDisplay::AssignProfile(const char* deviceName, const std::string& path)
{
    return d->Locked([&] {
        Device* device = d->DeviceFor(deviceName);
        if (!device)
            return false;
        const std::string name = deviceName;
        auto found = d->assignments.find(name);
        if (path.empty()) {
            // The user's own setting back, where the program changed it.
            if (found == d->assignments.end() || found->second.path.empty())
                return true;
            const ProfileSetting original = found->second.original;
            if (!Matches(device->info, original, d->SourceSettable())
                && !d->Apply(*device, original, "KWin did not give " + name + " its own colour profile back"))
                return false;
            d->assignments.erase(name);
            return true;
        }
        const ProfileSetting ours { path, iccSource, true };
        if (found != d->assignments.end() && found->second.path == path
            && Matches(device->info, ours, d->SourceSettable()))
            return true;
        if (device->info.capabilitiesKnown
            && !(device->info.capabilities & KDE_OUTPUT_DEVICE_V2_CAPABILITY_ICC_PROFILE)) {
            d->NoteEachTime("KWin cannot load a colour profile on " + name
                            + ": it offers no ICC profiles for this output.");
            return false;
        }
        Assignment& assignment = d->assignments[name];
        if (found == d->assignments.end())
            assignment.original = SettingOf(device->info);
        if (!Matches(device->info, ours, d->SourceSettable())
            && !d->Apply(*device, ours, "KWin did not apply the colour profile " + path + " to " + name))
            return false;
        assignment.path = path;
        if (const Device* now = d->Named(name))
            assignment.checkedDone = now->doneCount;
        return true;
    });
}

bool KWinDisplay::AssignedProfileHolds(const char* deviceName)
{
    return d->Locked([&] {
        auto found = deviceName ? d->assignments.find(deviceName) : d->assignments.end();
        if (found == d->assignments.end() || found->second.path.empty() || !d->session.Connected())
            return true;
        d->session.ReadWithoutWaiting();
        Assignment& assignment = found->second;
        const Device* device = d->Named(found->first);
        if (!device || Matches(device->info, ProfileSetting { assignment.path, iccSource, true }, d->SourceSettable()))
            return true;
        // Once per change: a profile KWin would not take back stays until
        // the output changes again.
        if (device->doneCount == assignment.checkedDone)
            return true;
        assignment.checkedDone = device->doneCount;
        d->NoteEachTime("Another program set " + found->first + " in KWin to " + SettingText(SettingOf(device->info))
                        + ".");
        return false;
    });
}

void KWinDisplay::RestoreDesktopProfiles()
{
    d->Locked([&] {
        if (d->assignments.empty())
            return 0;
        if (!d->EnsureConnected() || !d->session.Roundtrip()) {
            d->NoteEachTime("KWin cannot be reached: the outputs keep the colour profiles Rampkeeper gave "
                            "them; System Settings, Display Configuration sets them back.");
            d->assignments.clear();
            return 0;
        }
        for (const auto& [name, assignment] : d->assignments) {
            Device* device = d->Named(name);
            if (!device) {
                d->NoteEachTime(name
                                + " is not attached: KWin keeps the colour profile Rampkeeper gave "
                                  "it until it is set in System Settings, Display Configuration.");
                continue;
            }
            if (Matches(device->info, assignment.original, d->SourceSettable()))
                continue;
            if (d->Apply(*device, assignment.original, "KWin did not give " + name + " its own colour profile back"))
                d->NoteEachTime(name + " has its own colour setting in KWin again: " + SettingText(assignment.original)
                                + ".");
        }
        d->assignments.clear();
        return 0;
    });
}
