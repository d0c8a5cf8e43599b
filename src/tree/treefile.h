#pragma once

#include "tree/tree.h"

#include <QByteArray>

#include <cstdint>

class QFile;
class QIODevice;
class QString;

// Tree.txt: reads the current "<v1.04>" format and the older "<v1.03>",
// "<v1.03.1>" and "<header>" ones into associationTree; writes "<v1.04>".
// Loading appends to the tree and reads every associated profile file; a
// reader that fails part-way keeps what it appended so far. A file that is
// not a regular file, is larger than maxTreeFileSize or holds more than
// maxTreeNodes monitors, resolutions and modes is refused before anything is
// appended (every Mode holds a whole ramp: a few megabytes of minimal Mode
// blocks would take gigabytes). When false, reason says why: the file and
// what was wrong, with the line for a reader that stopped ("…/Tree.txt, line
// 12: a profile name without its closing double quote; only what comes before
// it is loaded."). A file not read whole is marked (MarkNotReadWhole), so
// the first save over it keeps its bytes beside it.
// An association whose profile file cannot be read keeps its path
// (LoadSavedAssociation).
bool LoadTree(QFile& file, QByteArray* reason = nullptr);
// Generous bounds: a real tree holds at most a few thousand Modes, in well
// under a megabyte.
inline constexpr qint64 maxTreeFileSize = 8 * 1024 * 1024;
inline constexpr int maxTreeNodes = 20000;
// Where a reader stopped, and why.
struct TreeReadError
{
    qint64 offset = 0; // where the line at fault starts, in the bytes read
    QByteArray what; // what was wrong with it
};
// The reading part of LoadTree, on an open device (header line first).
bool ReadTree(QIODevice& file, Tree& tree, TreeReadError* error = nullptr);
// Writes the tree in the current format and commits: the previous file is
// replaced only when the whole new one was written. False when the file could
// not be opened, written or put in place (the previous file is then
// untouched). Leaves the tree's cursor on the last node visited.
bool WriteTree(const QString& path, Tree& tree = associationTree);
// The whole file WriteTree writes. Leaves the tree's cursor on the last node.
QByteArray TreeFileText(Tree& tree);
// Writes associationTree to Tree.txt (see SetTreeFilePath) and logs the save.
// False when the file was not replaced; problem then names the file and why,
// for the user.
bool SaveTree(QString* problem = nullptr);
void SetTreeFilePath(const QString& path);
// For the window: why the Tree.txt of SetTreeFilePath was not read whole,
// and where its bytes are kept (or that they will be before the first save).
// Empty when it was read whole.
QString TreeFileNotice();

// The longest profile name (a path, in bytes) the tree file holds: the
// longest path Linux opens (PATH_MAX, less its closing NUL).
inline constexpr int maxTreeNameBytes = 4095;
// Why name cannot be stored as a profile name and read back as it is, for
// the user ("It holds a double quote, …"); empty when it can. The editor
// refuses what this refuses, so that Tree.txt never holds a name its reader
// stops at.
QString TreeNameProblem(const QString& name);

// A number line of the tree file: each character taken as a digit, most
// significant first, wrapping at 32 bits; no sign and no blanks ("" gives 0).
std::int32_t ParseDecimal(const QByteArray& text);
