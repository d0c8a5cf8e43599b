#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A monitor's identity as the display records carry it, read from the EDID
// its output reports. Pure: no I/O, any bytes in, plain printable ASCII out.
struct MonitorIdentity
{
    // "MONITOR\<PNP id><product>\{4D36E96E-E325-11CE-BFC1-08002BE10318}\0000",
    // the model part "GSM5B09", or "Default_Monitor" without a valid EDID.
    std::string deviceId;
    // The monitor name descriptor (0xFC); "Generic PnP Monitor" when a valid
    // EDID names none, "Generic Non-PnP Monitor" without a valid EDID.
    std::string deviceString;
    // The serial: the serial text descriptor (0xFF), else the 32-bit serial
    // number in decimal; the output name when neither is a real serial.
    std::string deviceKey;
    // False when there was no valid EDID to read: the fields above then only
    // say so, and a caller with other facts of the monitor may use those.
    bool fromEdid = false;
};

// data/size: the output's EDID property, base block first (extension blocks
// are not read); empty, short, or with a bad header or base-block checksum it
// counts as no EDID. outputName: the connector ("DP-1"), the key of a monitor
// without a real serial, so that two identical units are told apart by where
// they are plugged in.
//
// Descriptor text keeps what edid-decode shows: the bytes up to the line
// feed, cut at the first byte outside 0x20-0x7E, blanks trimmed. A descriptor
// left empty counts as absent and the next one of its kind is used. Serials
// that makers write into every unit count as none: the numbers 0, 1,
// 0x01010101, 0x01000100, 0x01000E00 and 0xFFFFFFFF, the texts "0", "1",
// "SerialNumber", one character repeated, and zeros ending in a 1.
MonitorIdentity ReadEdidIdentity(const std::uint8_t* data, std::size_t size, const std::string& outputName);

// The identity of a monitor known only by what a desktop says of it, where
// no EDID reaches the program: its maker (the PNP id, "DEL"), its product
// (name or code) and its serial (text, or a number written "0x0000ABCD").
// Text is kept to printable ASCII without backslashes. Placeholder serials
// count as none, as in ReadEdidIdentity, a numeric one is written in decimal
// as there, and without a serial the output name is the key.
MonitorIdentity DescribedIdentity(const std::string& maker, const std::string& product, const std::string& serial,
                                  const std::string& outputName);
