#pragma once

// The activity log as the tests use it: Log.txt in a folder of the test's,
// opened empty, read back whole, and with its timestamps (and handles) made
// comparable with an expected text.

#include "core/activitylog.h"
#include "support/testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

// The text with every timestamp ("[2026-12-16.05:55:07]") replaced by mark,
// so that a log compares whole. Bytes other than the stamps stay as they are.
inline QByteArray WithoutTimestamps(const QByteArray& text, const QByteArray& mark = "[t]")
{
    static const QRegularExpression stamp(QStringLiteral("\\[\\d{4}-\\d{2}-\\d{2}\\.[^\\]]*\\]"));
    QString s = QString::fromLatin1(text);
    s.replace(stamp, QString::fromLatin1(mark));
    return s.toLatin1();
}

// Timestamps become "[t]" and device-context handles "H", so transcripts can
// be compared whole.
inline QString Normalised(const QByteArray& text)
{
    static const QRegularExpression handle(QStringLiteral("\\b0x[0-9a-fA-F]+|\\(nil\\)"));
    QString s = QString::fromLatin1(WithoutTimestamps(text));
    s.replace(handle, QStringLiteral("H"));
    return s;
}

// The program's activity log during a test: Log.txt in a temporary folder of
// its own, or in a folder the test names (beside the other files it writes).
// Closed when the fixture goes.
class TestLog
{
public:
    TestLog()
        : path_(dir_.filePath(QStringLiteral("Log.txt")))
    { }
    explicit TestLog(const QString& folder)
        : path_(QDir(folder).filePath(QStringLiteral("Log.txt")))
    { }
    ~TestLog() { Close(); }
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;

    // Opens an empty Log.txt as the activity log (what was written before is
    // removed); false when it cannot be opened.
    [[nodiscard]] bool Open()
    {
        Close();
        QFile::remove(path_);
        open_ = OpenActivityLog(path_);
        return open_;
    }
    // Closes the activity log; Text still reads what was written.
    void Close()
    {
        if (open_)
            CloseActivityLog();
        open_ = false;
    }

    const QString& Path() const { return path_; }
    // Everything written so far (events are in the file once flushed).
    QByteArray Text() const { return ReadAll(path_); }
    // The same, normalised (see Normalised).
    QString Comparable() const { return Normalised(Text()); }

private:
    QTemporaryDir dir_;
    QString path_;
    bool open_ = false;
};
