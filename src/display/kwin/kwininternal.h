#pragma once

// The inside of KWinDisplay, shared by its parts: the connection, records
// and public enumeration (kwindisplay.cpp), the profiles (kwinprofile.cpp)
// and the watch (kwinwatch.cpp). The lifecycle it shares with the other
// backends is BackendBase's (display/backendbase.h). Not for other code.

#include "kwindisplay.h"
#include "kwinrecords.h"
#include "kwinsession.h"

#include "display/backendbase.h"
#include "display/wayland/waylandclient.h"

#include <list>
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

// The program's hand in the colour profile of one monitor on one output,
// recorded on disk (kwinrecords.h) until the output's own setting is back.
// Kept while the output is away, so that its own setting can still be given
// back when it returns.
struct Assignment
{
    OutputRecord record; // the output, its own setting, the program's profiles it may hold
    std::string path; // the program's choice in force; empty: none
    // Recorded by an earlier run (or kept at an exit while the output was
    // away) and not met since: the output may have been changed meanwhile.
    bool unseen = false;
    std::uint64_t checkedDone = 0; // the device's doneCount the lock check last answered for
    // A profile KWin refused (failed, as during a reconfiguration): the lock
    // check applies it again when retry is due. Empty: none.
    std::string refused;
    backend::Backoff retry;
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
    std::list<kwin::Assignment> assignments; // in the order first made or read
    // The record on disk (kwinrecordfile.cpp).
    bool recordsRead = false;
    std::string recordPath; // KWinOutputs.txt; empty when none is kept
    std::string recordsOff; // why none is kept, for the log; empty without a data folder
    bool recordUnread = false; // the file was not read whole: its bytes are kept before it is replaced
    bool recordHolds = false; // the file holds the assignments as they are
    std::string recordOnDisk; // its text as last read or written; empty for no file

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
    // The output and the identity of its monitor, as the records carry them.
    static kwin::OutputKey KeyOf(const kwin::DeviceInfo& info);

    // kwinrecordfile.cpp
    // Reads the record of earlier runs, at the first need: each record an
    // unseen assignment. Nothing without a data folder or in a read-only
    // copy.
    void ReadRecordsOnce();
    // Writes the assignments' records (removes the file for none) unless it
    // holds them already; false, noted, when that failed or none is kept.
    bool SaveRecords();

    // kwinprofile.cpp
    // True when the management takes a colour profile source (version 8).
    bool SourceSettable() const;
    // One configuration; false when KWin did not apply it, with failureText
    // and why in a line (none where failureText is empty), and refused set
    // where KWin answered failed.
    bool Apply(kwin::Device& device, const kwin::ProfileSetting& setting, const std::string& failureText,
               bool* refused = nullptr);
    // The lock check's retry of the assignment's refused profile on the
    // device (its adapter called name), when due; a line only when KWin
    // takes it.
    void RetryRefused(const std::string& name, kwin::Device& device, kwin::Assignment& assignment);
    using AssignmentPlace = std::list<kwin::Assignment>::iterator;
    // The assignment of the monitor on the device's output: at the first
    // contact after it was unseen, taken over where the output still holds
    // the program's profile, else dropped; one of the same monitor made on
    // another output that is gone moves along with the monitor, as KWin's
    // settings do. End when there is none.
    AssignmentPlace Take(const kwin::Device& device);
    // The device's own setting back where it holds the program's profile
    // (a setting made since by another program stays), then the assignment
    // and its record go. False, keeping both, when KWin refused.
    bool GiveBack(kwin::Device& device, AssignmentPlace assignment);
};
