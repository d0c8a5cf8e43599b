// The rules of the data-file reads and writes every reader and writer relies
// on: only regular files are read or replaced (a FIFO, a device, a directory
// or a socket is refused with a reason and without blocking), size bounds
// hold, and a refused or failed write leaves what was there. A profile may be
// reached through a symbolic link; a data file never is, nor is another
// user's file taken for one, and what the program creates is the user's
// alone.

#include "core/textio.h"
#include "support/testfiles.h"

#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What a row puts at the path it is tested with.
enum class Kind
{
    Missing,
    Regular, // 16 bytes
    Empty,
    Directory,
    Fifo,
    Socket,
    Device, // a link to /dev/null
    LinkToRegular,
    LinkToFifo,
    LinkToDirectory,
    DanglingLink,
    OtherUsers, // 16 bytes of uid 12345, mode 0666 (root can open it all the same)
};

const QByteArray sixteenBytes = "0123456789abcdef";

// Makes kind at path; false when the system refuses.
bool Make(Kind kind, const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const QString sibling = path + QStringLiteral(".target");
    switch (kind) {
    case Kind::Missing:
        return true;
    case Kind::Regular:
        return WriteAll(path, sixteenBytes);
    case Kind::Empty:
        return WriteAll(path, QByteArray());
    case Kind::Directory:
        return ::mkdir(native.constData(), 0700) == 0;
    case Kind::Fifo:
        return ::mkfifo(native.constData(), 0600) == 0;
    case Kind::Socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (fd < 0 || native.size() >= static_cast<qsizetype>(sizeof address.sun_path))
            return false;
        std::copy(native.begin(), native.end(), address.sun_path);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd); // the socket file stays
        return bound;
    }
    case Kind::Device:
        return QFile::link(QStringLiteral("/dev/null"), path);
    case Kind::LinkToRegular:
        return WriteAll(sibling, sixteenBytes) && QFile::link(sibling, path);
    case Kind::LinkToFifo:
        return ::mkfifo(QFile::encodeName(sibling).constData(), 0600) == 0 && QFile::link(sibling, path);
    case Kind::LinkToDirectory:
        return ::mkdir(QFile::encodeName(sibling).constData(), 0700) == 0 && QFile::link(sibling, path);
    case Kind::DanglingLink:
        return QFile::link(sibling, path);
    case Kind::OtherUsers:
        return WriteAll(path, sixteenBytes) && ::chown(native.constData(), 12345, 12345) == 0
            && ::chmod(native.constData(), 0666) == 0;
    }
    return false;
}

// The permission bits of the file at path; -1 when it is not there.
int ModeOf(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class TestTextIo : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int row = 0;

    // A fresh path in the temporary folder with kind made at it.
    QString PathOf(Kind kind)
    {
        const QString path = dir.filePath(QStringLiteral("f%1").arg(++row));
        if (!Make(kind, path))
            qFatal("cannot make the file kind for %s", qPrintable(path));
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    // Opening for reading with a bound of 16 bytes, and for appending (the
    // activity log's mode). A refusal names the path and why; a failure of
    // the open itself (nothing there) gives no reason. Nothing blocks. A
    // profile may be reached through a link and be anyone's; a data file is
    // opened only as itself and only when it is the user's (a link planted as
    // Log.txt pointing at ~/.bashrc, another user's file: a reason, and
    // neither is touched), and one the append creates is the user's alone.
    void openRegularFile_data()
    {
        QTest::addColumn<bool>("data"); // OpenDataFile, else OpenRegularFile
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("append");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QByteArray>("why"); // the reason after the path; empty: none
        const QByteArray fifo = " is a FIFO, not a regular file.";
        const QByteArray directory = " is a directory, not a regular file.";
        const QByteArray link = " is a symbolic link, not a regular file.";
        const QByteArray others = " belongs to another user; it is not used.";
        // clang-format off
        QTest::newRow("regular, at the bound")   << false << Kind::Regular         << false << true  << QByteArray();
        QTest::newRow("empty")                   << false << Kind::Empty           << false << true  << QByteArray();
        QTest::newRow("link to a regular file")  << false << Kind::LinkToRegular   << false << true  << QByteArray();
        QTest::newRow("missing")                 << false << Kind::Missing         << false << false << QByteArray();
        QTest::newRow("dangling link")           << false << Kind::DanglingLink    << false << false << QByteArray();
        QTest::newRow("directory")               << false << Kind::Directory       << false << false << directory;
        QTest::newRow("link to a directory")     << false << Kind::LinkToDirectory << false << false << directory;
        QTest::newRow("FIFO")                    << false << Kind::Fifo            << false << false << fifo;
        QTest::newRow("link to a FIFO")          << false << Kind::LinkToFifo      << false << false << fifo;
        QTest::newRow("socket")                  << false << Kind::Socket          << false << false << QByteArray(" is a socket, not a regular file.");
        QTest::newRow("device (/dev/null)")      << false << Kind::Device          << false << false << QByteArray(" is a device, not a regular file.");
        QTest::newRow("append: regular")         << false << Kind::Regular         << true  << true  << QByteArray();
        QTest::newRow("append: missing creates") << false << Kind::Missing         << true  << true  << QByteArray();
        QTest::newRow("append: FIFO")            << false << Kind::Fifo            << true  << false << fifo;
        QTest::newRow("append: link to a FIFO")  << false << Kind::LinkToFifo      << true  << false << fifo;
        QTest::newRow("append: directory")       << false << Kind::Directory       << true  << false << directory;
        QTest::newRow("another user's file")     << false << Kind::OtherUsers      << false << true  << QByteArray();
        QTest::newRow("data: regular")           << true  << Kind::Regular         << false << true  << QByteArray();
        QTest::newRow("data: link to a regular file") << true << Kind::LinkToRegular << false << false << link;
        QTest::newRow("data: dangling link")     << true  << Kind::DanglingLink    << false << false << link;
        QTest::newRow("data: another user's")    << true  << Kind::OtherUsers      << false << false << others;
        QTest::newRow("data: FIFO")              << true  << Kind::Fifo            << false << false << fifo;
        QTest::newRow("data: append creates")    << true  << Kind::Missing         << true  << true  << QByteArray();
        QTest::newRow("data: append to a link")  << true  << Kind::LinkToRegular   << true  << false << link;
        QTest::newRow("data: append to a dangling link") << true << Kind::DanglingLink << true << false << link;
        QTest::newRow("data: append to another user's")  << true << Kind::OtherUsers   << true << false << others;
        // clang-format on
    }

    void openRegularFile()
    {
        QFETCH(bool, data);
        QFETCH(Kind, kind);
        QFETCH(bool, append);
        QFETCH(bool, opened);
        QFETCH(QByteArray, why);
        const QString path = PathOf(kind);
        QFile file(path);
        QByteArray reason = "untouched";
        const QIODevice::OpenMode mode = append ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::ReadOnly;
        QCOMPARE((data ? OpenDataFile : OpenRegularFile)(file, mode, &reason, 16), opened);
        QCOMPARE(file.isOpen(), opened);
        if (opened) {
            QCOMPARE(reason, QByteArray("untouched"));
            if (!append)
                QCOMPARE(file.readAll(), kind == Kind::Empty ? QByteArray() : sixteenBytes);
            file.close();
            if (data && kind == Kind::Missing)
                QCOMPARE(ModeOf(path), 0600);
            return;
        }
        QCOMPARE(reason, why.isEmpty() ? QByteArray() : path.toLocal8Bit() + why);
        // What a link names is never created nor written, nor another user's file.
        const QString target = path + QStringLiteral(".target");
        if (kind == Kind::LinkToRegular || kind == Kind::OtherUsers)
            QCOMPARE(ReadAll(kind == Kind::OtherUsers ? path : target), sixteenBytes);
        QVERIFY(kind != Kind::DanglingLink || !QFileInfo::exists(target));
    }

    // The bound counts bytes on disk: one past it is refused before reading.
    void sizeBound_data()
    {
        QTest::addColumn<qint64>("maxSize");
        QTest::addColumn<bool>("opened");
        QTest::newRow("no bound") << qint64(-1) << true;
        QTest::newRow("bound above") << qint64(17) << true;
        QTest::newRow("bound equal") << qint64(16) << true;
        QTest::newRow("bound one below") << qint64(15) << false;
        QTest::newRow("bound 0") << qint64(0) << false;
    }

    void sizeBound()
    {
        QFETCH(qint64, maxSize);
        QFETCH(bool, opened);
        const QString path = PathOf(Kind::Regular);
        QFile file(path);
        QByteArray reason;
        QCOMPARE(OpenRegularFile(file, QIODevice::ReadOnly, &reason, maxSize), opened);
        QCOMPARE(reason,
                 opened ? QByteArray()
                        : path.toLocal8Bit() + " is larger than " + SizeText(maxSize) + "; it is not read.");
    }

    // A whole-file write replaces a regular file of the user's and creates a
    // missing one; any other kind is left as it was, with a reason: a link
    // and its target too (a link planted in a data folder would have the
    // program write wherever it points).
    void writeWholeFile_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QByteArray>("why");
        const QByteArray link = " is a symbolic link, not a regular file.";
        // clang-format off
        QTest::newRow("missing")                << Kind::Missing       << true  << QByteArray();
        QTest::newRow("regular")                << Kind::Regular       << true  << QByteArray();
        QTest::newRow("link to a regular file") << Kind::LinkToRegular << false << link;
        QTest::newRow("dangling link")          << Kind::DanglingLink  << false << link;
        QTest::newRow("link to a FIFO")         << Kind::LinkToFifo    << false << link;
        QTest::newRow("FIFO")                   << Kind::Fifo          << false << QByteArray(" is a FIFO, not a regular file.");
        QTest::newRow("directory")              << Kind::Directory     << false << QByteArray(" is a directory, not a regular file.");
        QTest::newRow("socket")                 << Kind::Socket        << false << QByteArray(" is a socket, not a regular file.");
        QTest::newRow("another user's file")    << Kind::OtherUsers    << false << QByteArray(" belongs to another user; it is not used.");
        // clang-format on
    }

    void writeWholeFile()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, written);
        QFETCH(QByteArray, why);
        const QString path = PathOf(kind);
        const QFileInfo before(path);
        const QString target = path + QStringLiteral(".target");
        const bool targetExisted = QFileInfo(target).exists();
        QByteArray reason;
        QCOMPARE(WriteWholeFile(path, "new text\n", &reason), written);
        QCOMPARE(reason, why.isEmpty() ? QByteArray() : path.toLocal8Bit() + why);
        const QFileInfo after(path);
        QCOMPARE(after.isSymLink(), before.isSymLink());
        if (written) {
            QCOMPARE(ReadAll(path), QByteArray("new text\n"));
        } else {
            QCOMPARE(after.isDir(), before.isDir());
            QCOMPARE(after.isFile(), before.isFile());
            if (kind == Kind::OtherUsers)
                QCOMPARE(ReadAll(path), sixteenBytes);
        }
        if (kind == Kind::LinkToRegular)
            QCOMPARE(ReadAll(target), sixteenBytes);
        QCOMPARE(QFileInfo(target).exists(), targetExisted);
        // No temporary file is left beside it (only a link's target).
        const QString name = QFileInfo(path).fileName();
        const QStringList beside = targetExisted ? QStringList { name + ".target" } : QStringList();
        QCOMPARE(QDir(dir.path()).entryList({ name + ".*" }, QDir::AllEntries | QDir::System | QDir::Hidden), beside);
    }

    // A file the write creates is the user's alone; one it replaces keeps
    // the mode the user gave it.
    void writeWholeFileModes()
    {
        const QString created = PathOf(Kind::Missing);
        QVERIFY(WriteWholeFile(created, "text"));
        QCOMPARE(ModeOf(created), 0600);
        const QString shared = PathOf(Kind::Regular);
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 0640), 0);
        QVERIFY(WriteWholeFile(shared, "text"));
        QCOMPARE(ModeOf(shared), 0640);
    }

    void writeIntoMissingFolderSaysWhy()
    {
        const QString path = dir.filePath(QStringLiteral("no/such/folder/file.txt"));
        QByteArray reason;
        QVERIFY(!WriteWholeFile(path, "text", &reason));
        QCOMPARE(reason, path.toLocal8Bit() + ": No such file or directory");
    }

    // Kept before a save replaces it: a regular file's bytes stay under the
    // kept name (the file itself is still there for the save to replace); a
    // link or a FIFO moves there as itself, its target untouched, and the
    // name is free for the save. A name in use is never replaced.
    void keepBeside_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("moved");
        QTest::newRow("regular") << Kind::Regular << false;
        QTest::newRow("link to a regular file") << Kind::LinkToRegular << true;
        QTest::newRow("dangling link") << Kind::DanglingLink << true;
        QTest::newRow("FIFO") << Kind::Fifo << true;
    }

    void keepBeside()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, moved);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("Record.txt"));
        QVERIFY(Make(kind, path));
        const QString day = QDate::currentDate().toString(Qt::ISODate);
        const QString taken = folder.filePath("Record.unread-" + day + ".txt");
        QVERIFY(WriteAll(taken, "kept earlier"));
        QByteArray reason;
        const QString kept = KeepBeside(path, &reason);
        QCOMPARE(kept, folder.filePath("Record.unread-" + day + "-2.txt"));
        QCOMPARE(ReadAll(taken), QByteArray("kept earlier"));
        const QFileInfo entry(path);
        QCOMPARE(entry.exists() || entry.isSymLink(), !moved);
        QCOMPARE(QFileInfo(kept).isSymLink(), kind == Kind::LinkToRegular || kind == Kind::DanglingLink);
        if (kind == Kind::Regular || kind == Kind::LinkToRegular)
            QCOMPARE(ReadAll(kept), sixteenBytes);
        if (kind == Kind::LinkToRegular)
            QCOMPARE(ReadAll(path + ".target"), sixteenBytes);
    }

    void readToken_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QByteArray>("rest");
        // clang-format off
        QTest::newRow("up to the delimiter") << QByteArray("ab\ncd") << 10 << QByteArray("ab")  << QByteArray("cd");
        QTest::newRow("to the end")          << QByteArray("abc")    << 10 << QByteArray("abc") << QByteArray();
        QTest::newRow("limit - 1 bytes")     << QByteArray("abcdef") << 4  << QByteArray("abc") << QByteArray("def");
        QTest::newRow("just fits")           << QByteArray("abc\nd") << 4  << QByteArray("abc") << QByteArray("\nd");
        QTest::newRow("empty line")          << QByteArray("\nx")    << 10 << QByteArray()      << QByteArray("x");
        QTest::newRow("at the end")          << QByteArray()         << 10 << QByteArray()      << QByteArray();
        // clang-format on
    }

    void readToken()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, limit);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, rest);
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QCOMPARE(ReadToken(buffer, limit, '\n'), token);
        QCOMPARE(buffer.readAll(), rest);
    }

    // Any bytes make a path text that gives the same bytes back, UTF-8 as
    // the same text Qt reads, and the rest through the escapes.
    void pathTextKeepsEveryByte()
    {
        QCOMPARE(PathText("caf\xc3\xa9 \xf0\x9f\x8e\xa8"), QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x8e\xa8"));
        QCOMPARE(PathText("caf\xe9"), QStringLiteral("caf") + QChar(0xdce9));
        std::uint32_t state = 35;
        const auto next = [&state](std::uint32_t bound) {
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % bound;
        };
        for (int i = 0; i < 20000; ++i) {
            QByteArray bytes(1 + next(11), Qt::Uninitialized);
            for (char& c : bytes) // most bytes from the UTF-8 lead and continuation ranges
                c = static_cast<char>(next(4) == 0 ? next(256) : 0x80 + next(0x78));
            QCOMPARE(PathBytes(PathText(bytes)), bytes);
        }
    }

    void sizeText()
    {
        QCOMPARE(SizeText(64 * 1024 * 1024), QByteArray("64 MiB"));
        QCOMPARE(SizeText(1024 * 1024 + 1), QByteArray("1048577 bytes"));
        QCOMPARE(SizeText(4000), QByteArray("4000 bytes"));
        QCOMPARE(SizeText(0), QByteArray("0 bytes"));
    }
};

QTEST_GUILESS_MAIN(TestTextIo)
#include "test_textio.moc"
