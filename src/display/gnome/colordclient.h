#pragma once

// colord, as GNOME's mutter uses it: one colord device per monitor (made by
// mutter, scope temp, metadata XRANDR_name = the connector), whose default
// profile's vcgt mutter loads into the monitor's gamma table, times Night
// Light. Giving a monitor a profile is making it that device's default.
//
// What the program changes it undoes: a profile it gave colord (from a file
// descriptor, always with its Filename, so that colour-managed programs can
// open it) is created in scope temp and goes when this connection does; it
// adds profiles to a device with the relation soft; and it remembers each
// device's default before its first change, to put back at the exit.
//
// A crash still leaves traces: colord keeps a profile made default in its
// mapping database, and makes it the device's default again whenever a
// profile of that ID is next created (the next run's own); a profile colord
// held before (a system one) stays the default. So each device's own
// default is also recorded on disk (GnomeProfiles.txt in the data folder)
// before the first change and until it is given back: the next run that
// finds the recorded profile still the default gives the recorded one back
// at its exit.
//
// Not thread-safe: the GNOME backend calls it under its mutex.

#include "sdbus.h"

#include <map>
#include <string>
#include <vector>

class ColordClient
{
public:
    // The lines a call wants logged, in colord's terms; standalone ones are
    // events of their own (a hand-over finished when mutter made the device),
    // the others belong to the caller's event.
    struct Line
    {
        std::string text;
        bool standalone = false;
    };
    using Lines = std::vector<Line>;

    // Why a call failed, in colord's terms.
    struct Failure
    {
        enum Kind
        {
            Missing, // colord does not answer
            NotAuthorized,
            NotFound,
            Other,
        };
        Kind kind = Other;
        std::string text;
    };

    ~ColordClient();

    // The system bus, subscribed to colord's device and profile news, and
    // colord answering there. False, with why set, when either is missing.
    bool Connect(std::string& why);
    void Disconnect();
    bool Connected() const { return bus_ != nullptr; }
    bool Works() const;
    int Descriptor() const;

    // Makes the profile file at path the default of the connector's device:
    // the one whose XRANDR_name is the connector, else the first of
    // deviceIds (mutter's "xrandr-VENDOR-PRODUCT-SERIAL"). path empty gives
    // the device its default from before the program's first change back. A
    // path in force already costs no call.
    bool Assign(const std::string& connector, const std::string& path, const std::vector<std::string>& deviceIds,
                Lines& lines);
    // False once after colord said that the connector's default is no longer
    // the profile Assign made it (another program, GNOME Settings).
    bool Holds(const std::string& connector);
    // Whether the profile wanted for the connector is its device's default,
    // as colord last said: given by Assign, or by Tend since.
    bool Taken(const std::string& connector) const;
    // Every device gets its earlier default back (also one an earlier run
    // recorded); the profiles added are removed, the ones created deleted.
    void RestoreAll(Lines& lines);
    // Whether the record holds devices an earlier run changed and did not
    // give back (RestoreAll gives them back where their profile is still
    // the default).
    bool HasEarlierRecords();
    // Reads what arrived; finishes hand-overs whose device has appeared.
    void Tend(Lines& lines);
    // Whether Tend has work that the connection's descriptor no longer
    // shows: a device announced in news another call read, or messages
    // sd-bus queued while a call waited for its reply.
    bool TendDue() const;

private:
    // What the program did to one connector's device.
    struct Monitor
    {
        std::string wanted; // the file the program wants in force; empty: none
        std::vector<std::string> ids; // device IDs to try after XRANDR_name
        std::string device; // colord object path; empty: none known
        std::string deviceId; // for the lines
        std::string ours; // the profile (object path) made default
        std::string oursFile; // the file ours was made default for
        std::string heardDefault; // the default as colord last said
        bool changeHeard = false; // the default left ours since the last Assign
        bool changed = false; // the default was changed by the program
        std::string previousDefault; // the desktop's own: before that change, or chosen since; empty: none
        std::vector<std::string> added; // profiles added to the device
        bool pending = false; // wanted but not given: no device yet
        bool recordChecked = false; // TakeOverRecord ran for the device
    };

    bool AssignNow(const std::string& connector, Monitor& m, Lines& lines, bool standalone);
    // The record of what the program changed (colordrecord.cpp), by device
    // ID: the profile it made the default and the device's own before it
    // (colord object paths). Read at the first need.
    struct Record
    {
        std::string ours;
        std::string own;
    };
    void ReadRecordsOnce();
    // Writes the records unless they are on disk already; a line when that fails.
    void SaveRecords(Lines& lines);
    // At the first hand-over to m's device in this run: a record of an
    // earlier run whose profile is still the default makes its own default
    // the one given back; a record whose profile is no longer the default
    // goes.
    void TakeOverRecord(Monitor& m, const std::vector<std::string>& profiles, Lines& lines);
    // At the exit: the recorded devices not met in this run get their own
    // default back where the recorded profile still is the default.
    void RestoreEarlierRuns(Lines& lines);
    // The device's record: the profile the program makes its default and
    // its own before; either empty drops the record.
    void RecordChange(const std::string& deviceId, const std::string& ours, const std::string& own, Lines& lines);
    void Restore(const std::string& connector, Monitor& m, Lines& lines);
    bool FindDevice(const std::string& connector, Monitor& m, Failure& why);
    // The device's profiles, default first.
    bool DeviceProfiles(const std::string& device, std::vector<std::string>& profiles, std::string* id,
                        Failure& problem);
    // The colord profile for the file: one colord knows, else one created.
    std::string ProfileFor(const std::string& path, Failure& problem);
    // Calls a colord method; false with why. Ends by the exit's deadline
    // (ExitDeadline) once the exit has begun.
    bool Call(const std::string& path, const char* interface, const char* member, Failure& failure,
              sd_bus_message** reply, const char* types, ...);
    bool Send(sd_bus_message* call, Failure& failure, sd_bus_message** reply);
    // During a call: keeps the news for the next Drain; true when kept.
    bool Deferred(sd_bus_message* message, sd_bus_message_handler_t handler);
    void Drain();
    // Drains what colord said of the program's own calls on m's device. The
    // defaults those pass through (the default made the default again, a
    // profile just added, the program's earlier profile on a switch) are no
    // change by another: previousDefault stays the desktop's own.
    void DrainOwnNews(Monitor& m);
    void Forget(); // colord went: nothing it held is ours any more

    static int OnPropertiesChanged(sd_bus_message* m, void* self, sd_bus_error*);
    static int OnDeviceAdded(sd_bus_message* m, void* self, sd_bus_error*);
    static int OnDeviceRemoved(sd_bus_message* m, void* self, sd_bus_error*);
    static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);

    sdbus::Bus bus_;
    std::vector<sdbus::Slot> matches_;
    std::map<std::string, Monitor> monitors_; // by connector
    std::vector<std::string> created_; // profiles this program created
    bool devicesAdded_ = false; // since the last Tend
    bool inCall_ = false; // a call waits for its answer
    std::vector<std::pair<sd_bus_message_handler_t, sdbus::Message>> deferred_; // news that came meanwhile
    std::map<std::string, Record> records_;
    bool recordsRead_ = false;
    std::string recordPath_; // empty: none is kept (no data folder, a read-only copy)
    std::string recordOnDisk_; // the file's text as last read or written
};
