#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QStringList>

class QFile;
class QString;

// Reads one token from the device, one byte at a time: stops at the
// delimiter (consumed, not stored), at the end of the data (after storing the
// last byte), or after limit - 1 stored bytes (the rest stays unread). The
// result holds at most limit - 1 bytes; it is empty when the device is already
// at its end. Files opened in text mode read CR LF as a single "\n".
QByteArray ReadToken(QIODevice& device, int limit, char delimiter);

// How WriteWholeFile writes: text (line ends as the platform writes them) or
// the bytes as they are (a colour profile).
enum class FileMode
{
    Text,
    Binary
};

// Replaces the file at path with text, atomically in its own folder: the
// text goes into a new file beside it (the name, a dot, six letters), which
// is renamed over path only once it is complete on disk. A new file gets
// mode 0600; one that replaces a regular file keeps that file's mode. Nothing
// is ever written through what path names: a symbolic link, a FIFO, a device
// or a directory there stays as it is and the write fails, as it does for a
// file of another user. False, with the old file untouched and reason saying
// why (the path, then what was wrong), when any step fails.
bool WriteWholeFile(const QString& path, const QByteArray& text, QByteArray* reason = nullptr,
                    FileMode mode = FileMode::Text);

// Why an existing path is not a data file the program may read or replace:
// empty for a regular file (a symlink to one included) and for a missing
// path, else a sentence such as "/home/ann/Tree.txt is a FIFO, not a regular
// file."
QByteArray NotRegularFileReason(const QString& path);

// Opens file (its fileName(), which an open file then no longer reports: it
// is opened from a descriptor) with mode (ReadOnly, or WriteOnly | Append,
// which creates it) only when it is a regular file, without ever blocking: a
// FIFO or a device would hang the open or feed it without end. A file larger
// than maxSize bytes (when not negative) is refused too. False on failure;
// reason then says why when the path exists but is refused, and stays empty
// when the open itself failed (a missing file, no permission). For the
// user's own files anywhere (colour profiles): a symbolic link is followed.
bool OpenRegularFile(QFile& file, QIODevice::OpenMode mode, QByteArray* reason, qint64 maxSize = -1);

// The same for a file of the program's data folder, which another user must
// not be able to choose: a symbolic link is refused, not followed, and so is
// a file of another user. A file the append creates gets mode 0600.
bool OpenDataFile(QFile& file, QIODevice::OpenMode mode, QByteArray* reason, qint64 maxSize = -1);

// Keeps what is at path beside it, under a free name that says what it is:
// "Tree.txt" becomes "Tree.unread-2026-12-17.txt" (the local date), then
// "Tree.unread-2026-12-17-2.txt" and so on; a file kept earlier is never
// replaced. A regular file is kept as a hard link where the file system has
// them (no copy, and read permission is not needed: the save that follows
// puts a new file in place of path, so the link keeps the old bytes), else as
// a copy (mode 0600). Anything else (a symbolic link, a FIFO) is moved
// there as itself, and path is free: a link's target is never touched. The
// kept path, or an empty one with reason set.
QString KeepBeside(const QString& path, QByteArray* reason);

// Makes folder, when it is missing, for this user alone (mode 0700); its
// missing parents as QDir::mkpath makes them. True when it is there.
bool MakePrivateFolder(const QString& folder);

// text for a log line or a window: at most length bytes of it (then "..."),
// control bytes shown as "?".
QByteArray Abridged(const QByteArray& text, int length);

// A size for a log line: "64 MiB" when it is whole mebibytes, else "4000 bytes".
QByteArray SizeText(qint64 bytes);

// The decimal digits of a non-negative integer, without sign or leading zeros.
QByteArray DecimalText(unsigned long long n);

// What KeepBesideOnce did besides keeping, for the caller's log.
struct KeepNotes
{
    bool earlier = false; // the bytes were kept before: that copy is returned
    QStringList removed; // older copies removed to stay within the bounds
};
// KeepBeside for a data file that may be refused again and again: a copy
// kept earlier with the same bytes is not made again (its path is
// returned), and then the oldest copies of path (by the date and number in
// their names) are removed while there are more than maxKeptCopies or they
// hold more than maxKeptBytes, never the one just returned.
QString KeepBesideOnce(const QString& path, QByteArray* reason, KeepNotes* notes = nullptr);
// The bounds on the copies kept of one file: a refused file planted again
// and again must not fill the disk. Ten copies reach back over several
// failures; 64 MiB holds eight of the largest Tree.txt that is read.
inline constexpr int maxKeptCopies = 10;
inline constexpr qint64 maxKeptBytes = 64 * 1024 * 1024;

// Paths are bytes on Linux, and need not be UTF-8. PathText gives the text
// of a path: its UTF-8 decoded, and each byte that is not part of valid
// UTF-8 as the lone surrogate U+DC80..U+DCFF. PathBytes gives the bytes back
// exactly, so that every path read from a file is written, opened and
// logged as the bytes it was. Elsewhere the local 8-bit encoding.
QString PathText(const QByteArray& bytes);
QByteArray PathBytes(const QString& path);
// Whether anything is at path (a dangling symlink included), by its bytes.
bool PathExists(const QString& path);
