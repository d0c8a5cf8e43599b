/*
 * Reads the shapes of sd-bus message the GNOME backend parses, each advancing the message's read
 * position and returning false when the message holds another shape; on false the position is left
 * wherever the failing read stopped.
 */
#include "sdbus.h"

namespace sdbus {

bool ReadString(sd_bus_message* m, char type, std::string& out)
{
    const char* text = nullptr;
    // read_basic returns 0 at the end of a container, which also counts as false here.
    if (sd_bus_message_read_basic(m, type, &text) <= 0 || !text)
        return false;
    out = text;
    return true;
}

bool ReadObjectPaths(sd_bus_message* m, std::vector<std::string>& out)
{
    if (sd_bus_message_enter_container(m, 'a', "o") < 0)
        return false;
    out.clear();
    int r;
    const char* text = nullptr;
    // Ends with r == 0 at the end of the array; any other value is a failure.
    while ((r = sd_bus_message_read_basic(m, 'o', &text)) > 0)
        out.emplace_back(text);
    return r == 0 && sd_bus_message_exit_container(m) >= 0;
}

bool ReadVariant(sd_bus_message* m, Variant& out)
{
    char type = 0;
    const char* contents = nullptr;
    // Peeking gives the variant's contents signature, which picks the branch below before the
    // variant is entered.
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents)
        return false;
    const std::string signature = contents;
    if (sd_bus_message_enter_container(m, 'v', contents) < 0)
        return false;
    bool ok = true;
    if (signature == "s" || signature == "o") {
        ok = ReadString(m, signature[0], out.text);
    } else if (signature == "ao") {
        ok = ReadObjectPaths(m, out.paths);
    } else if (signature == "a{ss}") {
        ok = sd_bus_message_enter_container(m, 'a', "{ss}") >= 0;
        int r = 0;
        while (ok && (r = sd_bus_message_enter_container(m, 'e', "ss")) > 0) {
            std::string key, value;
            ok = ReadString(m, 's', key) && ReadString(m, 's', value) && sd_bus_message_exit_container(m) >= 0;
            out.map.emplace_back(key, value);
        }
        ok = ok && r == 0 && sd_bus_message_exit_container(m) >= 0;
    } else if (signature == "b") {
        int value = 0;
        ok = sd_bus_message_read_basic(m, 'b', &value) > 0;
        out.flag = value != 0;
    } else if (signature == "u") {
        std::uint32_t value = 0;
        ok = sd_bus_message_read_basic(m, 'u', &value) > 0;
        out.number = value;
    } else if (signature == "i") {
        std::int32_t value = 0;
        ok = sd_bus_message_read_basic(m, 'i', &value) > 0;
        out.number = value;
    } else if (signature == "d") {
        ok = sd_bus_message_read_basic(m, 'd', &out.real) > 0;
    } else {
        // A variant of any other type is stepped over, so a dictionary read goes on past
        // properties it does not know.
        ok = sd_bus_message_skip(m, contents) >= 0;
    }
    return ok && sd_bus_message_exit_container(m) >= 0;
}

bool Drain(sd_bus* bus)
{
    int r;
    // sd_bus_process returns more than 0 while it handled something, 0 when nothing is left, and
    // less than 0 when the connection broke; only the 0 case returns true.
    while ((r = sd_bus_process(bus, nullptr)) > 0) { }
    return r == 0;
}

} // namespace sdbus
