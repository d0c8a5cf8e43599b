// Settings.txt: loading (every accepted entry logged, failures keep what was
// applied), writing, and the logged save with its failure paths.

#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "settings/appsettings.h"
#include "support/testfiles.h"
#include "support/testlog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

namespace {

// The stored values in file order (version is not kept in the record).
QByteArray Snapshot()
{
    // Joins the eleven stored values with single blanks, in the order the writer puts them in the
    // file, so one string comparison checks them all. For example, the defaults give "1 1 1 1 1000
    // 0 1 1 0 0 1", where the last value is publishProfileInForce.
    return QByteArray::number(AppSettings.defCPAssocMode) + " "
        + QByteArray::number(AppSettings.loadLinearCurveByDefault) + " "
        + QByteArray::number(AppSettings.loadLinearCurveOnExit) + " "
        + QByteArray::number(AppSettings.lockLoadedProfiles) + " " + QByteArray::number(AppSettings.pollingPeriod) + " "
        + QByteArray::number(AppSettings.LUTBitDepth) + " " + QByteArray::number(AppSettings.enableTrayIcon) + " "
        + QByteArray::number(AppSettings.checkForUpdates) + " " + QByteArray::number(AppSettings.updateAvailable) + " "
        + QByteArray::number(AppSettings.runOnStartup) + " " + QByteArray::number(AppSettings.publishProfileInForce);
}

// The eleventh value is 1 even though defaultLines has no publishProfileInForce entry.
// runOnStartup and updateAvailable are both 0 by default.
const QByteArray defaultSnapshot = "1 1 1 1 1000 0 1 1 0 0 1";

// A file written before publishProfileInForce existed: it loads whole, and
// the key keeps its default.
const QList<QByteArray> defaultLines = {
    "version = 10400",           "defCPAssocMode = 1",     "loadLinearCurveByDefault = 1",
    "loadLinearCurveOnExit = 1", "lockLoadedProfiles = 1", "pollingPeriod = 1000",
    "LUTBitDepth = 0",           "enableTrayIcon = 1",     "checkForUpdates = 1",
    "updateAvailable = 0",       "runOnStartup = 0",
};

// What the writer adds to such a file.
const QByteArray newKeyLine = "publishProfileInForce = 1";

// The default file with line `index` replaced (or dropped when replacement is
// empty), lines joined by "\n" and no final line end.
QByteArray DefaultsWith(int index = -1, const QByteArray& replacement = QByteArray())
{
    // Works on a copy, so the shared defaultLines stays as it is for every row that calls this
    // helper.
    QList<QByteArray> lines = defaultLines;
    if (index >= 0) {
        // An empty replacement drops the line. For example, DefaultsWith(4) leaves ten lines
        // without lockLoadedProfiles, so this helper cannot turn a line into an empty one.
        if (replacement.isEmpty())
            lines.removeAt(index);
        else
            lines[index] = replacement;
    }
    // Adds no final line end, because a trailing line end would make LoadSettings fail (see the
    // "trailing line end" row).
    return lines.join('\n');
}

// What LoadSettings logs for the first `count` lines of a file.
QByteArray LogOf(const QList<QByteArray>& lines, int count)
{
    // Builds the expected log for a clean load: each of the first `count` lines followed by "\n",
    // with nothing else.
    QByteArray log;
    for (int i = 0; i < count; ++i)
        log += lines[i] + "\n";
    return log;
}

} // namespace

// Each test shares the temporary folder and the log kept in it. Because AppSettings is global
// state, it is reset around every test, and a test closes the log before it compares the log's
// text.
class TestAppSettings : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test. The settings are set back to their defaults so one row's load cannot
    // leak into the next. The log is opened again because the tests close it in order to read it.
    void init()
    {
        // Every path in these tests lies under this folder, so nothing can run without it.
        QVERIFY(dir.isValid());
        ResetSettingsToDefaults();
        MarkReadWhole(dir.filePath("Settings.txt"));
        QVERIFY(testLog.Open());
    }
    // Resets the global settings after the test as well, since AppSettings outlives each test
    // object's slot.
    void cleanup()
    {
        testLog.Close();
        ResetSettingsToDefaults();
    }

    // Checks the globals after the reset and before any file is read. Version 10400 is also the
    // value that the version entries in the rows below match.
    void defaultsBeforeLoad()
    {
        QCOMPARE(AppSettings.version, 10400);
        QCOMPARE(Snapshot(), defaultSnapshot);
    }

    // Columns: the file's exact bytes, what LoadSettings returns, the Snapshot afterwards, and the
    // whole log text.
    void load_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("log");

        // The full default file: eleven lines, without publishProfileInForce and without a final
        // line end.
        const QByteArray all = DefaultsWith();
        // Every value listed here differs from its default. publishProfileInForce is not listed,
        // so it stays 1 in each Snapshot expected from this list.
        const QList<QByteArray> other = {
            "version = 10400",           "defCPAssocMode = 0",     "loadLinearCurveByDefault = 0",
            "loadLinearCurveOnExit = 0", "lockLoadedProfiles = 0", "pollingPeriod = 250",
            "LUTBitDepth = 10",          "enableTrayIcon = 0",     "checkForUpdates = 0",
            "updateAvailable = 1",       "runOnStartup = 3",
        };

        // clang-format off
        QTest::newRow("defaults") << all << true << defaultSnapshot << LogOf(defaultLines, 11);
        // updateAvailable = 1 is kept here because the version entry for 10400 comes before it.
        QTest::newRow("every value changed") << other.join('\n') << true << QByteArray("0 0 0 0 250 10 0 0 1 3 1")
                                             << LogOf(other, 11);
        // A CR LF file loads exactly like an LF file, with the same values and the same log.
        QTest::newRow("CR LF line ends") << other.join("\r\n") << true << QByteArray("0 0 0 0 250 10 0 0 1 3 1")
                                         << LogOf(other, 11);
        // A trailing line end reads one more, empty entry: everything is applied and the load still fails.
        QTest::newRow("trailing line end") << other.join('\n') + "\n" << false << QByteArray("0 0 0 0 250 10 0 0 1 3 1")
                                           << LogOf(other, 11);
        // A single trailing blank fails the load the same way a trailing line end does, while
        // every entry is still applied.
        QTest::newRow("trailing blank") << all + " " << false << defaultSnapshot << LogOf(defaultLines, 11);
        // Entries are read as words split by any run of blanks, tabs or line ends, and they are
        // logged in the form "key = value". Here the second and third words span lines. mid(35)
        // drops the first two logged default lines: "version = 10400\n" is 16 bytes and
        // "defCPAssocMode = 1\n" is 19.
        QTest::newRow("words split anyhow") << QByteArray("version\n=\t10400   defCPAssocMode =\n\n0") + "\n"
                                                   + DefaultsWith().mid(DefaultsWith().indexOf("loadLinearCurveByDefault"))
                                            << true << QByteArray("0 1 1 1 1000 0 1 1 0 0 1")
                                            << "version = 10400\ndefCPAssocMode = 0\n" + LogOf(defaultLines, 11).mid(35);
        // An empty file fails the load and logs nothing.
        QTest::newRow("empty file") << QByteArray() << false << defaultSnapshot << QByteArray();
        // Dropping lockLoadedProfiles fails the load, yet the other ten entries are applied and
        // logged.
        QTest::newRow("missing key") << DefaultsWith(4) << false << defaultSnapshot
                                     << LogOf(defaultLines, 11).replace("lockLoadedProfiles = 1\n", "");

        // updateAvailable survives only behind a version entry for this version.
        QTest::newRow("update after version") << QByteArray("version = 10400\nupdateAvailable = 1") << false
                                              << QByteArray("1 1 1 1 1000 0 1 1 1 0 1")
                                              << QByteArray("version = 10400\nupdateAvailable = 1\n");
        // The same two entries in the other order leave updateAvailable at 0. The load fails
        // because most keys are missing.
        QTest::newRow("update before version") << QByteArray("updateAvailable = 1\nversion = 10400") << false
                                               << defaultSnapshot
                                               << QByteArray("updateAvailable = 1\nversion = 10400\n");
        // Under version 10300 the updateAvailable entry is logged but not kept: the snapshot shows
        // 0 where the file says 1. The load still succeeds.
        QTest::newRow("older version") << other.join('\n').replace("10400", "10300") << true
                                       << QByteArray("0 0 0 0 250 10 0 0 0 3 1")
                                       << LogOf(other, 11).replace("10400", "10300");

        // The key newer than defaultLines is accepted when given, and 0 is applied.
        QTest::newRow("the newer key") << all + "\npublishProfileInForce = 0" << true
                                       << QByteArray("1 1 1 1 1000 0 1 1 0 0 0")
                                       << LogOf(defaultLines, 11) + "publishProfileInForce = 0\n";
        // publishProfileInForce accepts only 0 and 1. Value 2 is refused, the default 1 stays, and
        // the load fails.
        QTest::newRow("the newer key out of range") << all + "\npublishProfileInForce = 2" << false << defaultSnapshot
                                                    << LogOf(defaultLines, 11)
                + "Refused setting: publishProfileInForce = 2 (out of range)\n";

        // Zero is accepted as the lower end of pollingPeriod.
        QTest::newRow("pollingPeriod 0") << DefaultsWith(5, "pollingPeriod = 0") << true
                                         << QByteArray("1 1 1 1 0 0 1 1 0 0 1")
                                         << LogOf(defaultLines, 11).replace("= 1000", "= 0");
        // 2147483647, the largest 32-bit signed value, is accepted for pollingPeriod.
        QTest::newRow("pollingPeriod largest") << DefaultsWith(5, "pollingPeriod = 2147483647") << true
                                               << QByteArray("1 1 1 1 2147483647 0 1 1 0 0 1")
                                               << LogOf(defaultLines, 11).replace("= 1000", "= 2147483647");
        // A refused entry is named in the log and loses only itself: the
        // entries after it still apply.
        const auto refusedIn = [](const QByteArray& log, const QByteArray& line, const QByteArray& refusal) {
            // Swaps the line's logged form for the refusal at the same position, so the expected
            // order of the log is kept.
            return QByteArray(log).replace(line + "\n", "Refused setting: " + refusal + "\n");
        };
        // A negative pollingPeriod is refused and 1000 stays.
        QTest::newRow("pollingPeriod -1") << DefaultsWith(5, "pollingPeriod = -1") << false << defaultSnapshot
                                          << refusedIn(LogOf(defaultLines, 11), "pollingPeriod = 1000",
                                                       "pollingPeriod = -1 (out of range)");
        // Replacing "= 1\n" sets six flags to 0, including enableTrayIcon and checkForUpdates,
        // which come after the refused LUTBitDepth. Their 0s in the snapshot show that the entries
        // after a refusal still apply. runOnStartup, the last line, has no line end and is not
        // touched.
        QTest::newRow("LUTBitDepth 16") << DefaultsWith(6, "LUTBitDepth = 16").replace("= 1\n", "= 0\n") << false
                                        << QByteArray("0 0 0 0 1000 0 0 0 0 0 1")
                                        << refusedIn(LogOf(defaultLines, 11).replace("= 1\n", "= 0\n"),
                                                     "LUTBitDepth = 0", "LUTBitDepth = 16 (out of range)");
        // Flags accept only 0 and 1.
        QTest::newRow("flag 2") << DefaultsWith(7, "enableTrayIcon = 2") << false << defaultSnapshot
                                << refusedIn(LogOf(defaultLines, 11), "enableTrayIcon = 1",
                                             "enableTrayIcon = 2 (out of range)");
        // runOnStartup accepts 0 to 3 (3 loads in the "every value changed" row), so 4 is refused.
        QTest::newRow("runOnStartup 4") << DefaultsWith(10, "runOnStartup = 4") << false << defaultSnapshot
                                        << refusedIn(LogOf(defaultLines, 11), "runOnStartup = 0",
                                                     "runOnStartup = 4 (out of range)");
        // The second value of a repeated key is refused by name, and 8 stays.
        QTest::newRow("key twice") << QByteArray("LUTBitDepth = 8\nLUTBitDepth = 10\nversion = 10400") << false
                                   << QByteArray("1 1 1 1 1000 8 1 1 0 0 1")
                                   << QByteArray("LUTBitDepth = 8\nRefused setting: LUTBitDepth = 10 (given twice; "
                                                 "the first one holds)\nversion = 10400\n");
        // An unknown key is refused, and the entry after it is still applied.
        QTest::newRow("unknown key") << QByteArray("version = 10400\ncolour = 1\nLUTBitDepth = 8") << false
                                     << QByteArray("1 1 1 1 1000 8 1 1 0 0 1")
                                     << QByteArray("version = 10400\nRefused setting: colour = 1 (not a setting of "
                                                   "this version)\nLUTBitDepth = 8\n");
        // Keys are matched with their case, so "lutBitDepth" is unknown.
        QTest::newRow("key in other case") << QByteArray("lutBitDepth = 8") << false << defaultSnapshot
                                           << QByteArray("Refused setting: lutBitDepth = 8 (not a setting of this "
                                                         "version)\n");
        // Not "key = number": the rest of the line goes with it.
        QTest::newRow("no blanks around =") << QByteArray("version=10400\ndefCPAssocMode = 0") << false
                                            << QByteArray("0 1 1 1 1000 0 1 1 0 0 1")
                                            << QByteArray("Refused setting: version=10400 (not \"key = value\")\n"
                                                          "defCPAssocMode = 0\n");
        // With a separator other than "=", the refusal names only the key, and the following entry
        // still applies.
        QTest::newRow("other separator") << QByteArray("defCPAssocMode : 0\nLUTBitDepth = 8") << false
                                         << QByteArray("1 1 1 1 1000 8 1 1 0 0 1")
                                         << QByteArray("Refused setting: defCPAssocMode (not \"key = value\")\n"
                                                       "LUTBitDepth = 8\n");
        // A value with trailing characters such as "0x" is refused as a whole.
        QTest::newRow("value not a number") << QByteArray("defCPAssocMode = 0x\nLUTBitDepth = 8") << false
                                            << QByteArray("1 1 1 1 1000 8 1 1 0 0 1")
                                            << QByteArray("Refused setting: defCPAssocMode = 0x (the value is not a "
                                                          "32-bit whole number)\nLUTBitDepth = 8\n");
        // With nothing after "=" on its line, the next word is read as the value and refused.
        // "LUTBitDepth = 8" is still applied afterwards, as the log shows.
        QTest::newRow("value on the next line missing") << QByteArray("defCPAssocMode =\nLUTBitDepth = 8") << false
                                                        << QByteArray("1 1 1 1 1000 8 1 1 0 0 1")
                                                        << QByteArray("Refused setting: defCPAssocMode = LUTBitDepth "
                                                                      "(the value is not a 32-bit whole number)\n"
                                                                      "LUTBitDepth = 8\n");
        // An "=" at the very end of the file is refused as having no value.
        QTest::newRow("value missing") << QByteArray("defCPAssocMode = 0\nLUTBitDepth =") << false
                                       << QByteArray("0 1 1 1 1000 0 1 1 0 0 1")
                                       << QByteArray("defCPAssocMode = 0\nRefused setting: LUTBitDepth (no value)\n");
        // 2147483648 is one past the 32-bit signed range and is refused.
        QTest::newRow("value past 32 bits") << QByteArray("version = 2147483648") << false << defaultSnapshot
                                            << QByteArray("Refused setting: version = 2147483648 (the value is not "
                                                          "a 32-bit whole number)\n");
        // Signs are accepted: -2147483648 loads for version, and "+8" is logged as "8". The load
        // fails only because the other keys are missing.
        QTest::newRow("signed values") << QByteArray("version = -2147483648\nLUTBitDepth = +8") << false
                                       << QByteArray("1 1 1 1 1000 8 1 1 0 0 1")
                                       << QByteArray("version = -2147483648\nLUTBitDepth = 8\n");
        // In a refusal, the key or value text is cut to its first 60 characters followed by "...".
        // Keys of 999 and 1000 characters therefore log the same line.
        const QByteArray longKey = QByteArray(60, 'k') + "... = 1 (not a setting of this version)\n";
        QTest::newRow("999-character key") << QByteArray(999, 'k') + " = 1" << false << defaultSnapshot
                                           << "Refused setting: " + longKey;
        QTest::newRow("1000-character key") << QByteArray(1000, 'k') + " = 1" << false << defaultSnapshot
                                            << "Refused setting: " + longKey;
        // Ten thousand "=" signs do not form the separator, and the refusal names only "version".
        QTest::newRow("huge separator") << "version " + QByteArray(10000, '=') << false << defaultSnapshot
                                        << QByteArray("Refused setting: version (not \"key = value\")\n");
        // A value of 5000 digits is cut to 60 characters in the refusal.
        QTest::newRow("huge value") << "version = " + QByteArray(5000, '1') << false << defaultSnapshot
                                    << "Refused setting: version = " + QByteArray(60, '1')
                + "... (the value is not a 32-bit whole number)\n";
        // The explicit size of 32 bytes keeps the NUL byte (15 + 1 + 1 + 15). The NUL ends up in
        // the value, which is refused, and it appears as "?" in the log.
        QTest::newRow("NUL bytes") << QByteArray("version = 10400\0\nLUTBitDepth = 8", 32) << false
                                   << QByteArray("1 1 1 1 1000 8 1 1 0 0 1")
                                   << QByteArray("Refused setting: version = 10400? (the value is not a 32-bit whole "
                                                 "number)\nLUTBitDepth = 8\n");
        // Of 25 bad entries, only the first 20 refusals are written. The other 5 are counted on
        // one line at the end, after the good entry.
        QTest::newRow("garbage: the first refusals named")
            << QByteArray("x\n").repeated(25) + "LUTBitDepth = 8" << false << QByteArray("1 1 1 1 1000 8 1 1 0 0 1")
            << QByteArray("Refused setting: x (not \"key = value\")\n").repeated(20)
                + "LUTBitDepth = 8\nRefused 5 more entries.\n";
        // A file of more than 65536 bytes is not read at all: nothing is applied, and the log
        // names the path and the limit.
        QTest::newRow("over 64 KiB") << DefaultsWith() + "\n" + QByteArray(65536, ' ') << false << defaultSnapshot
                                     << dir.filePath("Settings.txt").toLocal8Bit()
                + " is larger than 65536 bytes; it is not read.\n";
        // clang-format on
    }

    // Writes the row's bytes to Settings.txt, loads them, and closes the log before comparing its
    // whole text.
    void load()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, loaded);
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, log);

        const QString path = dir.filePath("Settings.txt");
        QVERIFY(WriteAll(path, content));
        QFile file(path);
        QCOMPARE(LoadSettings(file), loaded);
        file.close();
        testLog.Close();
        QCOMPARE(Snapshot(), settings);
        QCOMPARE(testLog.Text(), log);
    }

    // The rewrite that follows a refused entry keeps every other value the
    // user had, wherever the bad entry sits.
    void aBadEntryLosesOnlyItself_data()
    {
        // `index` points into userLines; badEntry takes that line's place.
        QTest::addColumn<int>("index");
        QTest::addColumn<QByteArray>("badEntry");
        QTest::newRow("start") << 1 << QByteArray("defCPAssocMode = yes");
        QTest::newRow("middle") << 5 << QByteArray("pollingPeriod = 250ms");
        // "LUTBitDepth=10" is one word, so it is refused as not "key = value", while the key name
        // still starts the refusal.
        QTest::newRow("middle, no separator") << 6 << QByteArray("LUTBitDepth=10");
        QTest::newRow("end") << 10 << QByteArray("runOnStartup = 9");
    }

    // Loads the user's file with one bad entry, then saves. The expected file is the user's lines
    // with only the bad line's default in its place, followed by the publishProfileInForce line
    // that the writer adds.
    void aBadEntryLosesOnlyItself()
    {
        QFETCH(int, index);
        QFETCH(QByteArray, badEntry);
        const QList<QByteArray> userLines = {
            "version = 10400",           "defCPAssocMode = 0",     "loadLinearCurveByDefault = 0",
            "loadLinearCurveOnExit = 0", "lockLoadedProfiles = 0", "pollingPeriod = 250",
            "LUTBitDepth = 10",          "enableTrayIcon = 0",     "checkForUpdates = 0",
            "updateAvailable = 1",       "runOnStartup = 3",
        };
        QList<QByteArray> content = userLines;
        content[index] = badEntry;
        QList<QByteArray> expected = userLines;
        // For example, index 5 expects "pollingPeriod = 1000".
        expected[index] = defaultLines[index];

        const QString path = dir.filePath("Settings.txt");
        QVERIFY(WriteAll(path, content.join('\n')));
        QFile file(path);
        QVERIFY(!LoadSettings(file));
        file.close();
        // SaveSettings writes to the path given here.
        SetSettingsFilePath(path);
        SaveSettings();
        testLog.Close();
        QCOMPARE(ReadAll(path), expected.join('\n') + "\n" + newKeyLine);
        // The key is the default line's text before its first blank, for example "pollingPeriod"
        // for index 5.
        const QByteArray key = defaultLines[index].left(defaultLines[index].indexOf(' '));
        QVERIFY2(testLog.Text().contains("Refused setting: " + key), testLog.Text().constData());
    }

    // What the reader could not take (the whole file, or an entry of it) is
    // kept, byte for byte, before the save that follows the failed load; a
    // file that loses nothing by the save is not kept.
    void unreadFileIsKeptAtTheFirstSave_data()
    {
        // `kept` tells whether exactly one copy of the unread bytes should appear beside
        // Settings.txt.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("kept");
        // pollingPeriod 250 differs from the default, so the rewrite carries a user value.
        const QByteArray mine = DefaultsWith(5, "pollingPeriod = 250");
        // The over-limit file, an out-of-range value and an unknown key each hold something the
        // rewrite would lose. A trailing line end or a missing key lose nothing, so no copy is
        // expected for them.
        QTest::newRow("over 64 KiB") << mine + "\n" + QByteArray(65536, '#') << true;
        QTest::newRow("a value out of range") << DefaultsWith(6, "LUTBitDepth = 16") << true;
        QTest::newRow("a key of a later version") << mine + "\nfutureKey = 1" << true;
        QTest::newRow("a trailing line end") << mine + "\n" << false;
        QTest::newRow("a key missing") << DefaultsWith(3) << false;
    }

    // Uses its own folder so that every file other than Settings.txt can be counted.
    void unreadFileIsKeptAtTheFirstSave()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, kept);
        QTemporaryDir folder;
        const QString path = folder.filePath("Settings.txt");
        QVERIFY(WriteAll(path, content));
        QFile file(path);
        QVERIFY(!LoadSettings(file));
        file.close();
        SetSettingsFilePath(path);
        QVERIFY(SaveSettings());
        // A second save makes no second copy; the log count below checks this too.
        QVERIFY(SaveSettings()); // the first one kept it
        testLog.Close();
        QVERIFY(ReadAll(path).startsWith("version = 10400\n"));

        // Lists every file in the folder except Settings.txt; none or one is expected.
        QStringList others = QDir(folder.path()).entryList(QDir::Files);
        others.removeOne("Settings.txt");
        QCOMPARE(others.size(), kept ? 1 : 0);
        if (!kept)
            return;
        // The copy's name is "Settings.unread-" followed by three digit groups of 4, 2 and 2
        // digits, then ".txt".
        QVERIFY2(QRegularExpression("^Settings\\.unread-\\d{4}-\\d{2}-\\d{2}\\.txt$").match(others[0]).hasMatch(),
                 qPrintable(others[0]));
        const QString keptPath = folder.filePath(others[0]);
        // The copy must equal the file as it was before the save, byte for byte.
        QVERIFY(ReadAll(keptPath) == content);
        QCOMPARE(testLog.Text().count(" was not read whole: its bytes are kept as "), 1);
        // The copy is reported between the save's start line and its success line.
        QVERIFY(testLog.Text().contains("Saving Settings...\n" + path.toLocal8Bit()
                                        + " was not read whole: its bytes are kept as " + keptPath.toLocal8Bit()
                                        + ".\nSuccessfully saved Settings.\n"));
    }

    // A file in a folder that does not exist fails the load and leaves the defaults.
    void loadMissingFile()
    {
        QFile file(dir.filePath("none/Settings.txt"));
        QVERIFY(!LoadSettings(file));
        QCOMPARE(Snapshot(), defaultSnapshot);
    }

    // Malformed files found by fuzzing LoadSettings: each must fail cleanly.
    void regressions_data() { AddFileRows(QStringLiteral(RK_TEST_DATA_DIR "/settings/regress")); }

    // No result is checked: each file must only let LoadSettings return. An empty path means no
    // files were found.
    void regressions()
    {
        QFETCH(QString, path);
        if (path.isEmpty())
            QSKIP("no files kept in tests/data/settings/regress");
        QFile file(path);
        LoadSettings(file); // the result depends on the file; it must simply return
    }

    // The written defaults must match the reference file byte for byte. A successful save's log
    // ends with an empty line.
    void saveWritesDefaults()
    {
        SetSettingsFilePath(dir.filePath("Settings.txt"));
        SaveSettings();
        testLog.Close();
        QCOMPARE(ReadAll(dir.filePath("Settings.txt")), ReadAll(RK_TEST_DATA_DIR "/settings/defaults.txt"));
        QCOMPARE(testLog.Text(), QByteArray("Saving Settings...\nSuccessfully saved Settings.\n\n"));
    }

    // A failed load is answered by a save: the file is rewritten from what was
    // applied, without the trailing line end and without unknown keys.
    void saveAfterFailedLoad()
    {
        // pollingPeriod comes before version, updateAvailable comes after it, the unknown "legacy"
        // key is present, and there is a final line end.
        const QString path = dir.filePath("Settings.txt");
        QVERIFY(
            WriteAll(path, "pollingPeriod = 40\nversion = 10400\nupdateAvailable = 1\nlegacy = 3\nLUTBitDepth = 8\n"));
        QFile file(path);
        QVERIFY(!LoadSettings(file));
        file.close();
        SetSettingsFilePath(path);
        SaveSettings();
        // The rewrite uses the writer's own order with the applied values. updateAvailable = 1
        // survives because it came after version. legacy and the final line end are gone.
        QCOMPARE(ReadAll(path),
                 DefaultsWith(5, "pollingPeriod = 40")
                         .replace("updateAvailable = 0", "updateAvailable = 1")
                         .replace("LUTBitDepth = 0", "LUTBitDepth = 8")
                     + "\n" + newKeyLine);

        // Resetting and reading again shows that the rewritten file now loads whole.
        ResetSettingsToDefaults();
        QFile again(path);
        QVERIFY(LoadSettings(again));
        QCOMPARE(Snapshot(), QByteArray("1 1 1 1 40 8 1 1 1 0 1"));
    }

    // The parent folder does not exist, so opening fails: no file is made, and the log gives the
    // system's reason.
    void saveFailsToOpen()
    {
        const QString path = dir.filePath("missing-dir/Settings.txt");
        SetSettingsFilePath(path);
        SaveSettings();
        testLog.Close();
        QVERIFY(!QFile::exists(path));
        QCOMPARE(testLog.Text(),
                 "Saving Settings...\nFailed to save Settings.\n" + path.toLocal8Bit()
                     + ": No such file or directory\n\n");
    }

    // A write that fails half-way (here: the file size limit) is reported and
    // leaves the previous file whole.
    void saveFailsToWrite()
    {
        // LUTBitDepth differs between the old file (8) and the settings (10), so any partial write
        // would show in the file.
        const QString path = dir.filePath("Settings.txt");
        const QByteArray previous = DefaultsWith(6, "LUTBitDepth = 8");
        QVERIFY(WriteAll(path, previous));
        AppSettings.LUTBitDepth = 10;
        SetSettingsFilePath(path);

        // With the file size limit set to 100 bytes, writing the settings text fails with "File
        // too large".
        rlimit old {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 100; // the log stays below this; the settings text does not
        // Ignoring SIGXFSZ makes the oversized write return an error instead of ending the test
        // process.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        SaveSettings();
        // The limit and the signal handler are put back right away, before the log is closed and
        // the files are read.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        testLog.Close();
        // The old file must still hold its previous bytes.
        QCOMPARE(ReadAll(path), previous);
        QCOMPARE(testLog.Text(),
                 "Saving Settings...\nFailed to save Settings.\n" + path.toLocal8Bit() + ": File too large\n\n");
        // Only Settings.txt is left; no other file whose name starts with it remains.
        QCOMPARE(QDir(dir.path()).entryList({ "Settings.txt*" }, QDir::Files), QStringList { "Settings.txt" });
    }

private:
    // Declared before testLog, so it is built first; testLog's initializer uses dir.path().
    QTemporaryDir dir;
    TestLog testLog { dir.path() };
};

// Runs the tests with a core application and no GUI.
QTEST_GUILESS_MAIN(TestAppSettings)
#include "test_appsettings.moc"
