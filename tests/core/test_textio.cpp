// The rules of the data-file reads and writes every reader and writer relies
// on: only regular files are read or replaced (a FIFO, a device, a directory
// or a socket is refused with a reason and without blocking), symlinks to
// regular files are followed, size bounds hold, and a refused or failed write
// leaves what was there.

#include "core/textio.h"
#include "support/testfiles.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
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
    }
    return false;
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
    // the open itself (nothing there) gives no reason. Nothing blocks.
    void openRegularFile_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("append");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QByteArray>("why"); // the reason after the path; empty: none
        const QByteArray fifo = " is a FIFO, not a regular file.";
        const QByteArray directory = " is a directory, not a regular file.";
        // clang-format off
        QTest::newRow("regular, at the bound")   << Kind::Regular         << false << true  << QByteArray();
        QTest::newRow("empty")                   << Kind::Empty           << false << true  << QByteArray();
        QTest::newRow("link to a regular file")  << Kind::LinkToRegular   << false << true  << QByteArray();
        QTest::newRow("missing")                 << Kind::Missing         << false << false << QByteArray();
        QTest::newRow("dangling link")           << Kind::DanglingLink    << false << false << QByteArray();
        QTest::newRow("directory")               << Kind::Directory       << false << false << directory;
        QTest::newRow("link to a directory")     << Kind::LinkToDirectory << false << false << directory;
        QTest::newRow("FIFO")                    << Kind::Fifo            << false << false << fifo;
        QTest::newRow("link to a FIFO")          << Kind::LinkToFifo      << false << false << fifo;
        QTest::newRow("socket")                  << Kind::Socket          << false << false << QByteArray(" is a socket, not a regular file.");
        QTest::newRow("device (/dev/null)")      << Kind::Device          << false << false << QByteArray(" is a device, not a regular file.");
        QTest::newRow("append: regular")         << Kind::Regular         << true  << true  << QByteArray();
        QTest::newRow("append: missing creates") << Kind::Missing         << true  << true  << QByteArray();
        QTest::newRow("append: FIFO")            << Kind::Fifo            << true  << false << fifo;
        QTest::newRow("append: link to a FIFO")  << Kind::LinkToFifo      << true  << false << fifo;
        QTest::newRow("append: directory")       << Kind::Directory       << true  << false << directory;
        // clang-format on
    }

    void openRegularFile()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, append);
        QFETCH(bool, opened);
        QFETCH(QByteArray, why);
        const QString path = PathOf(kind);
        QFile file(path);
        QByteArray reason = "untouched";
        const QIODevice::OpenMode mode = append ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::ReadOnly;
        QCOMPARE(OpenRegularFile(file, mode, &reason, 16), opened);
        QCOMPARE(file.isOpen(), opened);
        if (opened) {
            QCOMPARE(reason, QByteArray("untouched"));
            if (!append)
                QCOMPARE(file.readAll(), kind == Kind::Empty ? QByteArray() : sixteenBytes);
            return;
        }
        QCOMPARE(reason, why.isEmpty() ? QByteArray() : path.toLocal8Bit() + why);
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

    // A whole-file write replaces a regular file (through a link: the link
    // stays and its target gets the text) and creates a missing one; any
    // other kind is left as it was, with a reason.
    void writeWholeFile_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QByteArray>("why");
        // clang-format off
        QTest::newRow("missing")                << Kind::Missing       << true  << QByteArray();
        QTest::newRow("regular")                << Kind::Regular       << true  << QByteArray();
        QTest::newRow("link to a regular file") << Kind::LinkToRegular << true  << QByteArray();
        QTest::newRow("FIFO")                   << Kind::Fifo          << false << QByteArray(" is a FIFO, not a regular file.");
        QTest::newRow("link to a FIFO")         << Kind::LinkToFifo    << false << QByteArray(" is a FIFO, not a regular file.");
        QTest::newRow("directory")              << Kind::Directory     << false << QByteArray(" is a directory, not a regular file.");
        QTest::newRow("device (/dev/null)")     << Kind::Device        << false << QByteArray(" is a device, not a regular file.");
        // clang-format on
    }

    void writeWholeFile()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, written);
        QFETCH(QByteArray, why);
        const QString path = PathOf(kind);
        const QFileInfo before(path);
        QSaveFile file(path);
        QByteArray reason;
        QCOMPARE(WriteWholeFile(file, "new text\n", &reason), written);
        QCOMPARE(reason, why.isEmpty() ? QByteArray() : path.toLocal8Bit() + why);
        const QFileInfo after(path);
        QCOMPARE(after.isSymLink(), before.isSymLink());
        if (written) {
            QCOMPARE(ReadAll(path), QByteArray("new text\n"));
        } else {
            QCOMPARE(after.isDir(), before.isDir());
            QCOMPARE(after.isFile(), before.isFile());
        }
        // No temporary file is left beside it (only a link's target).
        const QString name = QFileInfo(path).fileName();
        const QStringList beside = kind == Kind::LinkToRegular || kind == Kind::LinkToFifo
            ? QStringList { name + ".target" }
            : QStringList();
        QCOMPARE(QDir(dir.path()).entryList({ name + ".*" }, QDir::Files | QDir::System), beside);
    }

    void writeIntoMissingFolderFailsWithoutReason()
    {
        QSaveFile file(dir.filePath(QStringLiteral("no/such/folder/file.txt")));
        QByteArray reason;
        QVERIFY(!WriteWholeFile(file, "text", &reason));
        QVERIFY(reason.isEmpty());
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
