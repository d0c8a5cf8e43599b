#pragma once

// Owning handles for sd-bus (libsystemd) objects, and the few reads the GNOME
// backend makes of messages. Not for other code.
//
// Why sd-bus: the loop thread has no Qt event loop; it waits in poll() on the
// display watch's descriptor. QtDBus delivers signals only through an event
// loop, while an sd-bus connection is a descriptor to poll and a call that
// reads what arrived without blocking (sd_bus_process), which fits that wait.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sdbus {

struct BusDeleter
{
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter
{
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotDeleter
{
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// A call's error, freed when it goes.
class Error
{
public:
    Error() = default;
    ~Error() { sd_bus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;

    sd_bus_error* get() { return &error_; }
    bool Set() const { return sd_bus_error_is_set(&error_) != 0; }
    std::string Name() const { return error_.name ? error_.name : ""; }
    std::string Text() const { return error_.message ? error_.message : Name(); }
    // Whether the error's name ends with suffix (".NotFound").
    bool NameEndsWith(const std::string& suffix) const
    {
        const std::string name = Name();
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// What the reads below found; false on a message of another shape.
bool ReadString(sd_bus_message* m, char type, std::string& out); // 's' or 'o'
bool ReadObjectPaths(sd_bus_message* m, std::vector<std::string>& out); // "ao"
// A variant holding type (one of "s", "o", "ao", "a{ss}", "b", "u", "i",
// "d"), read into the matching out; any other variant is skipped.
struct Variant
{
    std::string text;
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, std::string>> map;
    bool flag = false;
    std::int64_t number = 0;
    double real = 0;
};
bool ReadVariant(sd_bus_message* m, Variant& out);
// An a{sv}, calling take(key, value) for each entry.
template <class Fn> bool ReadDictionary(sd_bus_message* m, Fn take)
{
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
        return false;
    int r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        std::string key;
        Variant value;
        if (!ReadString(m, 's', key) || !ReadVariant(m, value) || sd_bus_message_exit_container(m) < 0)
            return false;
        take(key, value);
    }
    return r == 0 && sd_bus_message_exit_container(m) >= 0;
}

// Processes everything that has arrived, without blocking: signal handlers
// run here. False when the connection broke.
bool Drain(sd_bus* bus);

} // namespace sdbus
