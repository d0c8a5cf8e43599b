#pragma once

// The inside of KWinDisplay, shared by its parts: the connection, records
// and public enumeration (kwindisplay.cpp), the profiles (kwinprofile.cpp)
// and the watch (kwinwatch.cpp). The lifecycle it shares with the other
// backends is BackendBase's (display/backendbase.h). Not for other code.

#include "kwindisplay.h"
#include "kwinsession.h"

#include "display/backendbase.h"
#include "display/wayland/waylandclient.h"

#include <map>
#include <string>

namespace kwin {

using Snapshot = backend::SnapshotOf<backend::AdapterRecord>;

// A device context: the output it was made for.
struct Context
{
    explicit Context(const backend::AdapterRecord& record)
        : name(record.name)
    { }

    std::string name;
};

// What the output had, or has, as its colour profile: the ICC file's path
// and where KWin takes the profile from.
struct ProfileSetting
{
    std::string path;
    std::uint32_t source = KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_SRGB;
    bool sourceKnown = false;
};

// The program's hand in one output's profile, by output name. Kept while the
// output is away, so that its own setting can still be given back.
struct Assignment
{
    ProfileSetting original; // before the program's first change
    std::string path; // the program's choice in force; empty: none
    std::uint64_t checkedDone = 0; // the device's doneCount the lock check last answered for
};

} // namespace kwin

struct KWinDisplay::Impl final : SnapshotBackend<kwin::Snapshot, kwin::Context>
{
    Impl(std::string name, bool fromEnvironment)
        : socket(std::move(name), fromEnvironment)
    { }

    const wl::Socket socket;

    // Guarded by the mutex, as is everything below.
    kwin::Session session;
    std::map<std::string, kwin::Assignment> assignments;

    // The socket, for the log and for the watch's own connection.
    std::string SocketText() const { return socket.Text(); }
    const char* SocketToConnect() const { return socket.ToConnect(); }

    // kwindisplay.cpp: the connection's steps for BackendBase
    bool HasConnection() const override { return session.Display() != nullptr; }
    bool ConnectionWorks() const override { return session.Connected(); }
    bool Connect() override;
    void Disconnect() override { session.Disconnect(); }
    std::string PeerText() const override { return "KWin (" + SocketText() + ")"; }
    std::string WithoutPeer() const override { return "colour profiles cannot be set"; }
    std::string LostText() const override;
    kwin::Snapshot Enumerate() override;
    // A watching thread's unchanged snapshot answers; the devices' news is
    // still taken in, for the lock check.
    void Reuse(kwin::Snapshot&, bool) override { session.ReadWithoutWaiting(); }
    // The announced device of that name on a working connection, else null
    // with a note saying why.
    kwin::Device* DeviceFor(const char* deviceName);
    // The announced device whose adapter is called name; null when none is.
    kwin::Device* Named(const std::string& name) const;

    // kwinprofile.cpp
    // True when the management takes a colour profile source (version 8).
    bool SourceSettable() const;
    bool Apply(kwin::Device& device, const kwin::ProfileSetting& setting, const std::string& failureText);
};
