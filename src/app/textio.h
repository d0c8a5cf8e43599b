#pragma once

#include <QByteArray>

class QIODevice;
class QSaveFile;

// Reads one token from the device, one byte at a time: stops at the
// delimiter (consumed, not stored), at the end of the data (after storing the
// last byte), or after limit - 1 stored bytes (the rest stays unread). The
// result holds at most limit - 1 bytes; it is empty when the device is already
// at its end. Files opened in text mode read CR LF as a single "\n".
QByteArray ReadToken(QIODevice& device, int limit, char delimiter);

// Opens the save file for writing in text mode, writes text and commits: the
// old file is replaced only once the new one is complete on disk. False, with
// the old file untouched, when any step fails.
bool WriteWholeFile(QSaveFile& file, const QByteArray& text);

// The decimal digits of a non-negative integer, without sign or leading zeros.
QByteArray DecimalText(unsigned long long n);
