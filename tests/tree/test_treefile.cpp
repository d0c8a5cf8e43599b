// Tree.txt: byte-exact round trips of the current format, the older formats,
// partial loads of malformed files, and saves that never leave a broken file.
//
// Golden files in tests/data/tree/ name profile files as "@DIR@/…"; the test
// puts real profile files in a temporary directory and substitutes its path.

#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "core/textio.h"
#include "ramps/gammaramp.h"
#include "support/testfiles.h"
#include "support/testlog.h"
#include "tree/loadprofile.h"
#include "tree/tree.h"
#include "tree/treefile.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString dataDir = QStringLiteral(RK_TEST_DATA_DIR "/tree");

} // namespace

class TestTreeFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        profileDir = dir.filePath("profiles");
        QVERIFY(QDir().mkpath(profileDir));
        const QString profile = QStringLiteral(RK_TEST_DATA_DIR "/profile/fixed_lf.icm");
        QVERIFY(QFile::copy(profile, profileDir + "/my profile.icm"));
        QVERIFY(QFile::copy(profile, profileDir + QStringLiteral("/Écran calibré.icc")));
    }

    void init()
    {
        associationTree.DeleteAllMonitors();
        QVERIFY(testLog.Open());
        treePath = dir.filePath("Tree.txt");
        QFile::remove(treePath);
        MarkReadWhole(treePath);
        for (const QString& kept : KeptFiles())
            QFile::remove(dir.filePath(kept));
        SetTreeFilePath(treePath);
    }

    void cleanup()
    {
        testLog.Close();
        associationTree.DeleteAllMonitors();
    }

    // Load → save gives the same bytes for every valid current-format file.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("golden");
        QTest::newRow("full") << "current.txt";
        QTest::newRow("empty tree") << "empty.txt";
        QTest::newRow("former header file") << "header_as_current.txt";
    }

    void roundTrip()
    {
        QFETCH(QString, golden);
        const QByteArray text = Golden(golden);
        QVERIFY(WriteAll(treePath, text));
        QFile file(treePath);
        QVERIFY(LoadTree(file));
        QVERIFY(!file.isOpen());
        QCOMPARE(Saved(), text);
    }

    // The older formats load the same tree as their current equivalent, and
    // Windows line ends read like LF ones.
    void olderFormats_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("equivalent");
        QTest::newRow("<v1.03>") << Golden("v1.03.txt") << "current.txt";
        QTest::newRow("<v1.03.1>") << Golden("v1.03.1.txt") << "current.txt";
        QTest::newRow("<header>") << Golden("header.txt") << "header_as_current.txt";
        QTest::newRow("CR LF") << QByteArray(Golden("current.txt")).replace("\n", "\r\n") << "current.txt";
        QTest::newRow("<v1.03> CR LF") << QByteArray(Golden("v1.03.txt")).replace("\n", "\r\n") << "current.txt";
    }

    void olderFormats()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, equivalent);
        QVERIFY(WriteAll(treePath, content));
        QFile file(treePath);
        QVERIFY(LoadTree(file));
        QCOMPARE(Saved(), Golden(equivalent));
    }

    // What each profile association loads into its Mode.
    void loadsProfiles()
    {
        QVERIFY(WriteAll(treePath, Golden("current.txt")));
        QFile file(treePath);
        QVERIFY(LoadTree(file));

        Monitor* first = associationTree.head()->next.get();
        Mode* fileMode = first->resolutionsHead->next->modesHead->next->next->next.get();
        QCOMPARE(fileMode->profileName, profileDir + "/my profile.icm");
        QVERIFY(fileMode->hasFileRamp);
        QCOMPARE(int(fileMode->ramp.red[255]), 65535);
        QCOMPARE(int(fileMode->ramp.red[51]), 32768);
        QCOMPARE(fileMode->displayMode.dmBitsPerPel, 32u);
        QCOMPARE(fileMode->displayMode.dmPelsWidth, 1920u);
        QCOMPARE(fileMode->displayMode.dmPelsHeight, 1200u);
        QCOMPARE(fileMode->displayMode.dmDisplayFlags, 2u);
        QCOMPARE(fileMode->displayMode.dmDisplayFrequency, 120u);
        Mode* linear = first->resolutionsHead->next->modesHead->next->next.get();
        QCOMPARE(linear->profileName, QStringLiteral("LINEAR"));
        QVERIFY(!linear->hasFileRamp);
        Monitor* global = first->next.get();
        QVERIFY(global->isGlobal);
        QVERIFY(global->globalMode->hasFileRamp);
        QCOMPARE(QByteArray(global->displayDevice.DeviceString), QByteArray("SyncMaster"));
        QCOMPARE(QByteArray(global->OutputDevice), QByteArray("NVIDIA GeForce GTX 1070"));

        testLog.Close();
        const QByteArray a = (profileDir + "/my profile.icm").toLocal8Bit();
        const QByteArray b = (profileDir + QStringLiteral("/Écran calibré.icc")).toLocal8Bit();
        QCOMPARE(testLog.Text(),
                 "Successfully found color profile: " + a + "\nSuccessfully parsed color profile: " + a + "\n\n"
                     + "Successfully found color profile: " + b + "\nSuccessfully parsed color profile: " + b + "\n\n");
    }

    // A profile file that cannot be read at start-up (a drive not plugged in,
    // a renamed file, a file cut short) keeps its association: the path stays
    // in the tree and in the next save, and the file works again once it is
    // back and read anew.
    void unreadProfileKeepsItsPath_data()
    {
        QTest::addColumn<QString>("file"); // the profile that is missing or broken
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("reason"); // the log's line after the failure line
        QTest::newRow("a Mode's, missing") << "my profile.icm" << false << QByteArray("The file is missing.");
        QTest::newRow("a Global monitor's, missing")
            << "Écran calibré.icc" << false << QByteArray("The file is missing.");
        QTest::newRow("a Mode's, no calibration in it") << "my profile.icm" << true << QByteArray(); // the reader's
    }

    void unreadProfileKeepsItsPath()
    {
        QFETCH(QString, file);
        QFETCH(bool, exists);
        QFETCH(QByteArray, reason);
        const QString profile = profileDir + "/" + file;
        const QString aside = dir.filePath("aside.icm");
        QVERIFY(QFile::rename(profile, aside));
        const auto restore = qScopeGuard([&] {
            QFile::remove(profile);
            QFile::rename(aside, profile);
        });
        if (exists)
            QVERIFY(WriteAll(profile, "not a profile"));

        const QByteArray text = Golden("current.txt");
        QVERIFY(WriteAll(treePath, text));
        QFile tree(treePath);
        QVERIFY(LoadTree(tree));
        QCOMPARE(Saved(), text);
        const Mode* mode = FindByName(profile);
        QVERIFY(mode && !mode->hasFileRamp);
        testLog.Close();
        const QByteArray path = profile.toLocal8Bit();
        const QByteArray failure = exists
            ? "Successfully found color profile: " + path + "\nFailed to parse color profile: " + path
            : "Failed to open color profile: " + path;
        const QByteArray log = testLog.Text();
        QVERIFY2(reason.isEmpty()
                     ? log.contains(failure + "\n") && log.contains(QByteArray(keptAssociationLine) + "\n\n")
                     : log.contains(failure + "\n" + reason + "\n" + keptAssociationLine + "\n\n"),
                 log.constData());

        // Back: the next start reads it.
        QVERIFY(QFile::remove(profile) || !exists);
        QVERIFY(QFile::copy(aside, profile));
        associationTree.DeleteAllMonitors();
        QFile again(treePath);
        QVERIFY(LoadTree(again));
        QVERIFY(FindByName(profile)->hasFileRamp);
        QCOMPARE(Saved(), text);
    }

    // Files that load only in part: the result, and the tree that was kept,
    // as the next save would write it.
    void partialLoads_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QByteArray>("kept");

        const QByteArray mon = "\n<Monitor>\nID\nKEY\nName\nAdapter\n";
        const QByteArray mode = "<Mode>\n32\n0\n60\n\"RED\"\n</Mode>\n";
        const QByteArray res = "<Resolution>\n800 600\n" + mode + "</Resolution>\n";
        const QByteArray monitor = mon + res + "</Monitor>";
        const QByteArray empty = mon + "</Monitor>";
        const QByteArray monWithRes = mon + "<Resolution>\n800 600\n</Resolution>\n</Monitor>";
        const QByteArray long127 = QByteArray(127, 'i');

        // clang-format off
        QTest::newRow("unknown header") << "<v1.05>" + monitor << false << QByteArray("<v1.04>");
        QTest::newRow("no header line") << monitor.mid(1) << false << QByteArray("<v1.04>");
        QTest::newRow("empty file") << QByteArray() << false << QByteArray("<v1.04>");
        QTest::newRow("text around monitors") << "<v1.04>\n\nnotes\n" + monitor.mid(1) + "\n\n</Mode>" + monitor + "\nend"
                                              << true << "<v1.04>" + monitor + monitor;
        QTest::newRow("ends after OutputDevice") << "<v1.04>" + mon.chopped(1) << true << "<v1.04>" + empty;
        QTest::newRow("ends inside the monitor lines") << QByteArray("<v1.04>\n<Monitor>\nID\nKEY") << true
                                                       << QByteArray("<v1.04>\n<Monitor>\nID\nKEY\n\n\n</Monitor>");
        QTest::newRow("ends after resolution values") << "<v1.04>" + mon + "<Resolution>\n800 600" << true
                                                      << "<v1.04>" + monWithRes;
        QTest::newRow("ends after </Mode>") << "<v1.04>" + mon + "<Resolution>\n800 600\n" + mode.chopped(1) << true
                                            << "<v1.04>" + monitor;
        QTest::newRow("ends inside a Mode") << "<v1.04>" + monitor + mon + "<Resolution>\n800 600\n<Mode>\n32\n0\n60"
                                            << false << "<v1.04>" + monitor + monWithRes;
        QTest::newRow("name with a double quote") << "<v1.04>" + monitor + mon + "<Resolution>\n800 600\n<Mode>\n32\n0\n60\n\"a\"b\"\n</Mode>\n</Resolution>\n</Monitor>"
                                                  << false << "<v1.04>" + monitor + monWithRes;
        QTest::newRow("name without closing quote") << "<v1.04>" + mon + "<Resolution>\n800 600\n<Mode>\n32\n0\n60\n\"RED\n</Mode>"
                                                    << false << "<v1.04>" + monWithRes;
        QTest::newRow("name line without quotes") << "<v1.04>" + mon + "<Resolution>\n800 600\n<Mode>\n32\n0\n60\nRED\n</Mode>"
                                                  << false << "<v1.04>" + monWithRes;
        QTest::newRow("Mode without </Mode>") << "<v1.04>" + mon + "<Resolution>\n800 600\n<Mode>\n32\n0\n60\n\"RED\"\n</Resolution>"
                                              << false << "<v1.04>" + mon + res + "</Monitor>";
        QTest::newRow("other line among Modes") << "<v1.04>" + mon + "<Resolution>\n800 600\n" + mode + "<Mod>\n"
                                                << false << "<v1.04>" + monitor;
        QTest::newRow("other line in a monitor") << "<v1.04>" + monitor + mon + "<Resolutions>\n" + monitor
                                                 << false << "<v1.04>" + monitor + empty;
        QTest::newRow("header file with <global>") << "<header>" + monitor + mon + "<global>\nRED\n</Monitor>" + monitor
                                                   << false << "<v1.04>" + monitor + empty;
        QTest::newRow("long DeviceID and DeviceKey are cut") << "<v1.04>\n<Monitor>\n" + long127 + "XYZ\n" + long127 + "k\nName\nAdapter\n" + res + "</Monitor>"
                                                             << true << "<v1.04>\n<Monitor>\n" + long127 + "\n" + long127 + "\nName\nAdapter\n" + res + "</Monitor>";
        QTest::newRow("DeviceString of 127") << "<v1.04>\n<Monitor>\nID\nKEY\n" + long127 + "\nAdapter\n</Monitor>"
                                             << true << "<v1.04>\n<Monitor>\nID\nKEY\n" + long127 + "\nAdapter\n</Monitor>";
        QTest::newRow("DeviceString of 128") << "<v1.04>\n<Monitor>\nID\nKEY\n" + long127 + "s\nAdapter\n</Monitor>"
                                             << false << "<v1.04>\n<Monitor>\nID\nKEY\n" + long127 + "\ns\n</Monitor>";
        QTest::newRow("line of 1000 characters") << "<v1.04>\n<Monitor>\n" + QByteArray(1000, 'x') + "\nKEY\nName\nAdapter\n</Monitor>"
                                                 << false << "<v1.04>\n<Monitor>\n" + QByteArray(127, 'x') + "\nx\nKEY\nName\n</Monitor>";
        QTest::newRow("numbers as written") << "<v1.04>" + mon + "<Resolution>\n-1 0\n<Mode>\n4294967295\n1\n\n\n</Mode>\n</Resolution>\n</Monitor>"
                                            << true << "<v1.04>" + mon + "<Resolution>\n-29 0\n<Mode>\n4294967295\n1\n0\n\n</Mode>\n</Resolution>\n</Monitor>";
        QTest::newRow("<global> twice") << "<v1.04>" + mon + "<global>\nRED\n<global>\nBLUE\n</Monitor>" << true
                                        << "<v1.04>" + mon + "<global>\nBLUE\n</Monitor>";
        // clang-format on
    }

    void partialLoads()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, loaded);
        QFETCH(QByteArray, kept);
        QVERIFY(WriteAll(treePath, content));
        QFile file(treePath);
        QCOMPARE(LoadTree(file), loaded);
        QCOMPARE(Saved(), kept);
    }

    // Values of the largest length the writer writes read back whole: 127
    // characters for the device strings, maxTreeNameBytes for a profile path.
    void longestValues()
    {
        QString path = dir.filePath("long");
        while (path.size() < maxTreeNameBytes - 200)
            path += "/" + QString(150, QLatin1Char('d'));
        QVERIFY(QDir().mkpath(path));
        path += "/" + QString(maxTreeNameBytes - path.size() - 5, QLatin1Char('p')) + ".icm";
        QCOMPARE(path.size(), maxTreeNameBytes);
        QVERIFY(QFile::copy(QStringLiteral(RK_TEST_DATA_DIR "/profile/fixed_lf.icm"), path));

        const QByteArray f = QByteArray(127, 'f');
        const QByteArray name = path.toLocal8Bit();
        const QByteArray text = "<v1.04>\n<Monitor>\n" + f + "\n" + f + "\n" + f + "\n" + f
            + "\n<Resolution>\n800 600\n<Mode>\n32\n0\n60\n\"" + name + "\"\n</Mode>\n</Resolution>\n</Monitor>"
            + "\n<Monitor>\nID\nKEY\nName\n" + f + "\n<global>\n" + name + "\n</Monitor>";
        QVERIFY(WriteAll(treePath, text));
        QFile file(treePath);
        QVERIFY(LoadTree(file));
        QCOMPARE(Saved(), text);
        QVERIFY(associationTree.tail()->globalMode->hasFileRamp);
    }

    // One rule for the editor and the file: a path TreeNameProblem accepts
    // reads back as it was written, byte for byte, in a Mode and in a Global
    // monitor, and its profile file is read from those bytes (paths are bytes
    // on Linux, UTF-8 or not); a path it refuses would not read back.
    void awkwardPathsRoundTrip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("file"); // a profile file is put at the path
        QTest::addColumn<QString>("refusal"); // part of the reason; empty when accepted
        const QByteArray base = profileDir.toUtf8();
        const auto bytes = [](const QByteArray& path) { return PathText(path); };
        const auto longAscii = [&](int size) {
            QByteArray path = base;
            while (path.size() < size - 250)
                path += "/" + QByteArray(200, 'a');
            return path + "/" + QByteArray(size - path.size() - 5, 'p') + ".icc";
        };
        QByteArray cjk = base; // 3 bytes a character, 240 bytes a folder
        while (cjk.size() < 1145 - 250)
            cjk += "/" + QString(80, QChar(0x6821)).toUtf8();
        cjk += "/" + QByteArray(1145 - cjk.size() - 5, 'c') + ".icc";
        // clang-format off
        QTest::newRow("blanks")                  << bytes(base + "/with blanks/ my  profile .icm") << true  << QString();
        QTest::newRow("CJK folders, 1145 bytes") << bytes(cjk)                                  << true  << QString();
        QTest::newRow("ASCII, 1200 bytes")       << bytes(longAscii(1200))                      << true  << QString();
        QTest::newRow("the longest, 4095 bytes") << bytes(longAscii(maxTreeNameBytes))          << true  << QString();
        QTest::newRow("Latin-1 byte")            << bytes(base + "/caf\xe9.icc")                << true  << QString();
        QTest::newRow("no UTF-8 at all")         << bytes(base + "/\xff\xfe \xed\xa0\x80 \xc3( \xf4\x90\x80\x80 \xc0\xaf \xf0\x90\x82\x80.icc")
                                                 << true << QString();
        QTest::newRow("4096 bytes")              << bytes(longAscii(maxTreeNameBytes + 1))      << false << "4096 bytes long";
        QTest::newRow("double quote")            << bytes(base + "/my \"best\".icc")           << false << "double quote";
        QTest::newRow("line feed")               << bytes(base + "/a\nb.icc")                   << false << "line break";
        QTest::newRow("carriage return")         << bytes(base + "/a\rb.icc")                   << false << "line break";
        QTest::newRow("lone surrogate")          << profileDir + "/" + QChar(0xd800) + ".icc"   << false << "no bytes of their own";
        // clang-format on
    }

    void awkwardPathsRoundTrip()
    {
        QFETCH(QString, name);
        QFETCH(bool, file);
        QFETCH(QString, refusal);
        const QByteArray path = PathBytes(name);
        // Qt cannot name a file whose name is not UTF-8: removed here.
        const auto remove = qScopeGuard([&] { ::unlink(path.constData()); });
        if (file)
            QVERIFY(PutProfileAt(path));
        const QString problem = TreeNameProblem(name);
        QVERIFY2(refusal.isEmpty() ? problem.isEmpty() : problem.contains(refusal), qPrintable(problem));

        if (refusal.isEmpty()) {
            const QByteArray text
                = "<v1.04>\n<Monitor>\nID\nKEY\nName\nOut\n<Resolution>\n800 600\n<Mode>\n32\n0\n60\n\"" + path
                + "\"\n</Mode>\n</Resolution>\n</Monitor>\n<Monitor>\nID2\nKEY\nName\nOut\n<global>\n" + path
                + "\n</Monitor>";
            QVERIFY(WriteAll(treePath, text));
            QFile tree(treePath);
            QByteArray why;
            QVERIFY2(LoadTree(tree, &why), why.constData());
            QCOMPARE(Saved(), text);
            const Mode* mode = associationTree.head()->next->resolutionsHead->next->modesHead->next.get();
            const Mode* global = associationTree.tail()->globalMode.get();
            QCOMPARE(mode->profileName, name);
            QCOMPARE(global->profileName, name);
            QCOMPARE(mode->hasFileRamp, file);
            QCOMPARE(global->hasFileRamp, file);
            testLog.Close();
            // Logged as the bytes it is.
            QCOMPARE(
                testLog.Text().count((file ? "Successfully parsed color profile: " : "Failed to open color profile: ")
                                     + path + "\n"),
                2);
            return;
        }
        // What the editor refuses would not come back from the file.
        Tree tree;
        DisplayDeviceA device;
        CopyField(device.DeviceID, "ID");
        tree.AppendMonitor(device);
        tree.AppendResolution(800, 600);
        DevModeA record;
        record.dmPelsWidth = 800;
        record.dmPelsHeight = 600;
        tree.AppendMode(record);
        tree.currentMode()->profileName = name;
        QVERIFY(WriteAll(treePath, TreeFileText(tree)));
        QFile file2(treePath);
        const bool loaded = LoadTree(file2);
        const Mode* mode = associationTree.head()->next->resolutionsHead->next->modesHead->next.get();
        QVERIFY(!loaded || !mode || mode->profileName != name);
    }

    // The loader appends: a second load adds to what is there.
    void loadAppends()
    {
        QVERIFY(WriteAll(treePath, Golden("header_as_current.txt")));
        QFile first(treePath);
        QVERIFY(LoadTree(first));
        QFile second(treePath);
        QVERIFY(LoadTree(second));
        QCOMPARE(Saved(), Golden("header_as_current.txt") + Golden("header_as_current.txt").mid(7));
    }

    void loadMissingFile()
    {
        QFile file(dir.filePath("none.txt"));
        QVERIFY(!LoadTree(file));
        QVERIFY(associationTree.HasNoMonitors());
    }

    void saveLogs()
    {
        QVERIFY(WriteAll(treePath, Golden("current.txt")));
        QFile file(treePath);
        QVERIFY(LoadTree(file));
        QVERIFY(testLog.Open());
        QVERIFY(QFile::remove(treePath));
        SaveTree();
        testLog.Close();
        QCOMPARE(ReadAll(treePath), Golden("current.txt"));
        QCOMPARE(WithoutTimestamps(testLog.Text()), QByteArray("[t]Saving Tree...\nSuccessfully saved Tree.\n\n"));
    }

    void saveFailsToOpen()
    {
        SetTreeFilePath(dir.filePath("no-such-dir/Tree.txt"));
        SaveTree();
        testLog.Close();
        QCOMPARE(WithoutTimestamps(testLog.Text()),
                 "[t]Saving Tree...\nFailed to save Tree.\n" + dir.filePath("no-such-dir/Tree.txt").toLocal8Bit()
                     + ": No such file or directory\n\n");
    }

    // A refused Tree.txt planted again with the same bytes is kept once; the
    // copies beside it stay within maxKeptCopies and maxKeptBytes, the oldest
    // going first (never the one just kept), each with a log line.
    void keptCopiesAreBounded()
    {
        const auto refuseAndSave = [&](const QByteArray& text) {
            QVERIFY(WriteAll(treePath, text));
            QFile file(treePath);
            QVERIFY(!LoadTree(file));
            QVERIFY(SaveTree());
        };
        for (int i = 0; i < 3; ++i)
            refuseAndSave("<v9.99>\nplanted");
        QCOMPARE(KeptFiles().size(), 1);
        const QString first = dir.filePath(KeptFiles()[0]);

        const auto old = [&](int day) {
            return dir.filePath(QStringLiteral("Tree.unread-2020-01-%1.txt").arg(day, 2, 10, QLatin1Char('0')));
        };
        for (int day = 1; day <= 10; ++day)
            QVERIFY(WriteAll(old(day), "old " + QByteArray::number(day)));
        refuseAndSave("<v9.99>\nanother");
        QCOMPARE(KeptFiles().size(), maxKeptCopies);
        QVERIFY(!QFile::exists(old(1)) && !QFile::exists(old(2)) && QFile::exists(old(3)));

        // One old copy as large as all may be: the oldest go until the rest fit.
        QFile large(dir.filePath("Tree.unread-2020-02-01.txt"));
        QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(maxKeptBytes));
        large.close();
        refuseAndSave("<v9.99>\na third");
        const QStringList left = KeptFiles();
        QCOMPARE(left.size(), 3);
        QVERIFY(QFile::exists(first));
        QVERIFY(!left.join(' ').contains("2020-"));
        testLog.Close();
        const QByteArray log = testLog.Text();
        QCOMPARE(log.count(" was not read whole: its bytes are kept as "), 3);
        QCOMPARE(log.count(" was not read whole: its bytes are already kept as " + first.toUtf8() + ".\n"), 2);
        QVERIFY2(log.contains("Removed the oldest kept copy " + old(1).toUtf8()
                              + ": at most 10 copies of Tree.txt are kept, 64 MiB in all.\n"),
                 log.constData());
        QCOMPARE(log.count("Removed the oldest kept copy "), 11);
    }

    // A Tree.txt that was not read whole (refused, or read only in part) is
    // kept byte for byte before the first save over it, under a name that
    // says what it is; later saves keep nothing more. The load's reason names
    // the line and what was wrong with it. Absurd files are refused before
    // they are read: nothing is appended.
    void unreadTreeIsKeptAtTheFirstSave_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("size"); // a sparse file of this size instead, when not 0
        QTest::addColumn<QByteArray>("reason"); // after the path; empty: read whole
        QTest::addColumn<bool>("kept");
        const QByteArray mode = "<Mode>\n32\n0\n60\n\"RED\"\n</Mode>\n";
        // 15 lines each; the first starts on line 2, its name is on line 13.
        const auto monitor = [&](int n) {
            return "\n<Monitor>\nID" + QByteArray::number(n) + "\nKEY\nName\nAdapter\n<Resolution>\n800 600\n" + mode
                + "</Resolution>\n</Monitor>";
        };
        QByteArray unterminated = "<v1.04>" + monitor(1) + monitor(2) + monitor(3);
        unterminated.replace(unterminated.indexOf("\"RED\"", unterminated.indexOf("ID2")), 5, "\"RED");
        const QByteArray start = "<v1.04>\n<Monitor>\nid\nkey\nname\nout\n<Resolution>\n1920 1080\n";
        const QByteArray part = "; only what comes before it is loaded.";
        // clang-format off
        QTest::newRow("read whole") << "<v1.04>" + monitor(1) << qint64(0) << QByteArray() << false;
        QTest::newRow("unterminated quote in the second of three monitors") << unterminated << qint64(0)
            << ", line 28: a profile name without its closing double quote" + part << true;
        QTest::newRow("unknown header") << "<v9.99>" + monitor(1) << qint64(0)
            << QByteArray(", line 1: \"<v9.99>\" is not a header this version reads; it is not read.") << true;
        QTest::newRow("other line in a monitor") << "<v1.04>" + monitor(1) + "\n<Monitor>\nID\nKEY\nName\nAdapter\n<Resolutions>\n"
            << qint64(0) << ", line 22: \"<Resolutions>\" is not a line of a monitor block" + part << true;
        QTest::newRow("Mode cut short") << "<v1.04>" + monitor(1).left(monitor(1).indexOf("\"RED")) << qint64(0)
            << QByteArray(", line 9: the file ends inside this Mode") + part << true;
        QTest::newRow("<global> in a <header> file") << QByteArray("<header>\n<Monitor>\nID\nKEY\nName\nAdapter\n<global>\nRED")
            << qint64(0) << ", line 7: \"<global>\" in a \"<header>\" file, which has no Global monitors" + part << true;
        QTest::newRow("too many nodes") << start + mode.repeated(maxTreeNodes - 1) << qint64(0)
            << QByteArray(" holds more than 20000 monitors, resolutions and modes; it is not read.") << true;
        QTest::newRow("at the node bound") << start + mode.repeated(maxTreeNodes - 2) << qint64(0) << QByteArray()
            << false;
        QTest::newRow("too large") << QByteArray() << maxTreeFileSize + 1
            << QByteArray(" is larger than 8 MiB; it is not read.") << true;
        // Nothing in it to lose.
        QTest::newRow("empty") << QByteArray() << qint64(0)
            << QByteArray(", line 1: the file is empty; it is not read.") << false;
        // clang-format on
    }

    void unreadTreeIsKeptAtTheFirstSave()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, size);
        QFETCH(QByteArray, reason);
        QFETCH(bool, kept);
        QVERIFY(WriteAll(treePath, content));
        if (size) {
            QFile sparse(treePath);
            QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(size));
        }
        const QByteArray original = ReadAll(treePath);
        QFile file(treePath);
        QByteArray why;
        QCOMPARE(LoadTree(file, &why), reason.isEmpty());
        QCOMPARE(why, reason.isEmpty() ? QByteArray() : treePath.toLocal8Bit() + reason);
        QCOMPARE(TreeFileNotice().isEmpty(), !kept);
        associationTree.ResetCursor();
        QCOMPARE(associationTree.NextMonitor(), !reason.endsWith("it is not read."));
        const QByteArray saved = Saved();
        QVERIFY(SaveTree());
        QVERIFY(SaveTree());
        testLog.Close();
        QCOMPARE(ReadAll(treePath), saved);

        const QStringList files = KeptFiles();
        QCOMPARE(files.size(), kept ? 1 : 0);
        if (!kept) {
            QVERIFY(TreeFileNotice().isEmpty());
            return;
        }
        QVERIFY2(QRegularExpression("^Tree\\.unread-\\d{4}-\\d{2}-\\d{2}\\.txt$").match(files[0]).hasMatch(),
                 qPrintable(files[0]));
        const QString keptPath = dir.filePath(files[0]);
        QVERIFY(ReadAll(keptPath) == original);
        const QByteArray log = testLog.Text();
        QCOMPARE(log.count(" was not read whole: its bytes are kept as "), 1);
        QVERIFY2(log.contains("Saving Tree...\n" + treePath.toLocal8Bit()
                              + " was not read whole: its bytes are kept as " + keptPath.toLocal8Bit()
                              + ".\nSuccessfully saved Tree.\n"),
                 log.constData());
        const QString notice = TreeFileNotice();
        QVERIFY2(notice.contains(QString::fromLocal8Bit(reason))
                     && notice.endsWith("Your file is kept as " + keptPath + "."),
                 qPrintable(notice));
    }

    // An earlier kept file is never replaced, and when no name is left for
    // the day, the file is not saved over at all.
    void keptFilesAreNeverReplaced()
    {
        const QByteArray mine = "<v9.99>\nmine";
        QVERIFY(WriteAll(treePath, mine));
        const QString day = QDate::currentDate().toString(Qt::ISODate);
        const QString first = dir.filePath("Tree.unread-" + day + ".txt");
        QVERIFY(WriteAll(first, "older"));
        QFile file(treePath);
        QVERIFY(!LoadTree(file));
        QVERIFY(SaveTree());
        QCOMPARE(ReadAll(first), QByteArray("older"));
        const QString second = dir.filePath("Tree.unread-" + day + "-2.txt");
        QCOMPARE(ReadAll(second), mine);
        QCOMPARE(ReadAll(treePath), QByteArray("<v1.04>"));
        QFile::remove(treePath);

        for (int n = 3; n <= 1000; ++n)
            QVERIFY(WriteAll(dir.filePath(QStringLiteral("Tree.unread-%1-%2.txt").arg(day).arg(n)), QByteArray()));
        const QByteArray other = "<v9.99>\nmine again"; // the same bytes would be kept already
        QVERIFY(WriteAll(treePath, other));
        QFile again(treePath);
        QVERIFY(!LoadTree(again));
        QString problem;
        QVERIFY(!SaveTree(&problem));
        QCOMPARE(ReadAll(treePath), other);
        QVERIFY2(problem.startsWith(treePath
                                    + " was not read whole and its bytes cannot be kept, so it is not saved "
                                      "over: "),
                 qPrintable(problem));
    }

    // A save replaces only a regular file. A symlink, even to one, is not
    // written through (one planted in the data folder would have the save
    // write wherever it points): it stays, and so does what it names.
    void saveOnlyOverARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("FIFO") << "fifo" << QByteArray(" is a FIFO, not a regular file.\n");
        QTest::newRow("device") << "device" << QByteArray(" is a device, not a regular file.\n");
        QTest::newRow("symlink to a regular file")
            << "symlink" << QByteArray(" is a symbolic link, not a regular file.\n");
    }

    void saveOnlyOverARegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, reason);
        const QString target = dir.filePath("dotfiles-Tree.txt");
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(treePath).constData(), 0600), 0);
        else if (kind == "device") // /dev/null's numbers; root may make it
            QCOMPARE(::mknod(QFile::encodeName(treePath).constData(), S_IFCHR | 0600, makedev(1, 3)), 0);
        else
            QVERIFY(WriteAll(target, "old") && QFile::link(target, treePath));
        SaveTree();
        testLog.Close();
        const QByteArray log = testLog.Text();
        const QFileInfo info(treePath);
        QCOMPARE(info.isSymLink(), kind == "symlink");
        QVERIFY(kind == "symlink" || (info.exists() && !info.isFile()));
        if (kind == "symlink")
            QCOMPARE(ReadAll(target), QByteArray("old"));
        QVERIFY2(log.endsWith("Saving Tree...\nFailed to save Tree.\n" + treePath.toLocal8Bit() + reason + "\n"),
                 log.constData());
        QFile::remove(treePath);
        QFile::remove(target);
    }

    // A write that fails half-way is reported and leaves the previous file.
    void saveFailsToWrite()
    {
        const QByteArray previous = Golden("header_as_current.txt");
        QVERIFY(WriteAll(treePath, previous));
        QVERIFY(WriteAll(dir.filePath("big.txt"),
                         Golden("current.txt").repeated(4).replace("<v1.04>", "").prepend("<v1.04>")));
        QFile big(dir.filePath("big.txt"));
        QVERIFY(LoadTree(big));
        QVERIFY(testLog.Open());

        rlimit old {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 1000; // more than the log, less than the tree
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        SaveTree();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        testLog.Close();
        QCOMPARE(ReadAll(treePath), previous);
        QCOMPARE(WithoutTimestamps(testLog.Text()),
                 "[t]Saving Tree...\nFailed to save Tree.\n" + treePath.toLocal8Bit() + ": File too large\n\n");
        QCOMPARE(QDir(dir.path()).entryList({ "Tree.txt*" }, QDir::Files), QStringList { "Tree.txt" });
    }

    // The program killed in the middle of writing (here by the file size
    // limit's signal) leaves the previous Tree.txt as it was.
    void killedWhileSaving()
    {
        const QByteArray previous = Golden("header_as_current.txt");
        QVERIFY(WriteAll(treePath, previous));
        QFile file(dataDir + "/current.txt");
        QVERIFY(LoadTree(file));
        testLog.Close();

        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            rlimit noCore { 0, 0 };
            setrlimit(RLIMIT_CORE, &noCore);
            rlimit small { 300, RLIM_INFINITY };
            std::signal(SIGXFSZ, SIG_DFL);
            setrlimit(RLIMIT_FSIZE, &small);
            SaveTree();
            _exit(0);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGXFSZ);
        QCOMPARE(ReadAll(treePath), previous);
    }

    // Files found by fuzzing LoadTree: each loads or fails without a fault,
    // and what it kept saves as a file that loads back to the same bytes.
    void regressions_data() { AddFileRows(dataDir + "/regress"); }

    void regressions()
    {
        QFETCH(QString, path);
        if (path.isEmpty())
            QSKIP("no files kept in tests/data/tree/regress");
        QFile file(path);
        LoadTree(file);
        const QByteArray kept = Saved();
        associationTree.DeleteAllMonitors();
        QVERIFY(WriteAll(treePath, kept));
        QFile again(treePath);
        QVERIFY(LoadTree(again));
        QCOMPARE(Saved(), kept);
    }

private:
    // The test profile at the path of these bytes, with its folders.
    static bool PutProfileAt(const QByteArray& path)
    {
        for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
            ::mkdir(path.left(slash).constData(), 0700); // or there already
        const QByteArray bytes = ReadAll(QStringLiteral(RK_TEST_DATA_DIR "/profile/fixed_lf.icm"));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const bool written = ::write(fd, bytes.constData(), bytes.size()) == bytes.size();
        return ::close(fd) == 0 && written;
    }

    // A golden file with its profile directory filled in.
    QByteArray Golden(const QString& name) const
    {
        return ReadAll(dataDir + "/" + name).replace("@DIR@", profileDir.toLocal8Bit());
    }

    // The first Mode (or Global monitor's Mode) of associationTree with that name.
    static const Mode* FindByName(const QString& name)
    {
        for (Monitor* m = associationTree.head()->next.get(); m; m = m->next.get()) {
            if (m->isGlobal && m->globalMode->profileName == name)
                return m->globalMode.get();
            for (Resolution* r = m->resolutionsHead->next.get(); r; r = r->next.get())
                for (Mode* mode = r->modesHead->next.get(); mode; mode = mode->next.get())
                    if (mode->profileName == name)
                        return mode;
        }
        return nullptr;
    }

    // The files beside Tree.txt that keep an unread one.
    QStringList KeptFiles() const
    {
        return QDir(dir.path()).entryList({ QStringLiteral("Tree.unread-*") }, QDir::Files, QDir::Name);
    }

    // associationTree as a save writes it.
    QByteArray Saved() const
    {
        const QString path = dir.filePath("Saved.txt");
        if (!WriteTree(path))
            return "<not saved>";
        return ReadAll(path);
    }

    QTemporaryDir dir;
    QString profileDir;
    TestLog testLog { dir.path() };
    QString treePath;
};

QTEST_GUILESS_MAIN(TestTreeFile)
#include "test_treefile.moc"
