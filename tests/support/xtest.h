#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

typedef struct xcb_connection_t xcb_connection_t;

// Helpers for tests that run on the dummy X server (Xorg with the dummy video
// driver: outputs DUMMY0…DUMMY15). CTest starts two such servers through the
// fixture tests xdummy_start (depth 24, gamma size 256) and
// xdummy_start_depth30 (depth 30, gamma size 1024) with scripts/xdummy; each
// writes its display name to <state dir>/display. Tests registered with
// rk_add_x11_test (tests/CMakeLists.txt) get the fixture and link this library.

// The display name (":N") of the test server of that depth (24 or 30), after
// checking that it answers. Empty, with *error set, when it does not: the
// test must fail then, not skip. The state directory is $RK_XDUMMY_DIR when
// set, else the build tree's xdummy/.
QByteArray XTestDisplay(int depth, QString* error);

// Runs xrandr on the display with the arguments; false (and *output holding
// its error text) when it fails.
bool RunXrandr(const QByteArray& display, const QStringList& arguments, QString* output = nullptr);

// The baseline every X test starts from: DUMMY0 active at 1024x768 at 0,0,
// every other output off, no output with an EDID, no primary output, DUMMY0
// connected.
bool ResetOutputs(const QByteArray& display, QString* error = nullptr);

// Gives DUMMY<index> a mode and switches it on at its own place on the
// screen (eight per row), then lets the server probe so that the output shows
// as connected.
bool AttachOutput(const QByteArray& display, int index, const QString& mode = QStringLiteral("1024x768"),
                  QString* error = nullptr);
bool DetachOutput(const QByteArray& display, int index, QString* error = nullptr);

// Sets (or with an empty block removes) the output's "EDID" property the way
// a driver does; xrandr --set cannot create it.
bool SetOutputEdid(const QByteArray& display, const QString& outputName, const QByteArray& edid,
                   QString* error = nullptr);

// The CRTC driving the named output now (0 when none), asked over the
// caller's connection: what another program sees.
std::uint32_t OutputCrtc(xcb_connection_t* c, const QByteArray& outputName);
// The named output's RandR id (0 when there is no such output).
std::uint32_t OutputId(xcb_connection_t* c, const QByteArray& outputName);

// What a colour-managed program finds in the property `name` of the named
// output, or of the root window when outputName is empty: its bytes when it
// is of type `type` (an atom: CARDINAL for the profiles, STRING for the
// version) and format 8; empty when there is none; "(type T format F)" when
// it is there in another form; "(no output)" or "(unreadable)".
QByteArray ReadProfileProperty(xcb_connection_t* c, const QByteArray& outputName, const QByteArray& name,
                               std::uint32_t type);

// A valid 128-byte EDID base block: PNP id (three letters), product code,
// numeric serial, and optional monitor name and serial text descriptors.
QByteArray BuildEdid(const char* pnpId, std::uint16_t product, std::uint32_t serialNumber,
                     const QByteArray& name = QByteArray(), const QByteArray& serialText = QByteArray());
