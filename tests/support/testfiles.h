#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTest>

// Whole-file reads and writes for tests that set up and check real files.

// The file's bytes, or a text naming the missing file (so a comparison with
// expected content fails readably).
inline QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing " + path.toLocal8Bit() + ">";
    return file.readAll();
}

inline bool WriteAll(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A "path" column with one row per file in dir (inputs that fuzzing once
// found a fault with). Without files: one row with an empty path, on which
// the test function skips with QSKIP, so that the report shows that nothing
// ran.
inline void AddFileRows(const QString& dir)
{
    QTest::addColumn<QString>("path");
    const QStringList names = QDir(dir).entryList(QDir::Files);
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << QDir(dir).filePath(name);
    if (names.isEmpty())
        QTest::newRow("no files kept") << QString();
}
