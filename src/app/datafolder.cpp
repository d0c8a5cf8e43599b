#include "datafolder.h"

#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "core/textio.h"
#include "singleinstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Creating a file is the only test that holds in every case: permission bits,
// ACLs, a read-only mount, and root (who writes into a folder whose bits say
// read-only, so such a folder is rightly kept).
bool FolderWritable(const QString& folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.rampkeeper-write-test-XXXXXX"));
    return probe.open(); // removed again when probe goes
}

// The folder an installed copy runs from (/usr/bin): never a place for data,
// even for root, who could write there.
bool InstalledFolder(const QString& folder)
{
#ifdef RK_INSTALL_BINDIRS
    const QString here = QDir(folder).canonicalPath();
    const QStringList installed = QStringLiteral(RK_INSTALL_BINDIRS).split(QLatin1Char(':'));
    return std::any_of(installed.begin(), installed.end(),
                       [&](const QString& bin) { return QDir(bin).canonicalPath() == here; });
#else
    Q_UNUSED(folder);
    return false;
#endif
}

// Every file the program reads back from the folder: another user's could
// choose what it loads (KWinOutputs.txt, GnomeProfiles.txt: the desktop's
// settings it gives back; the night light's settings). The lock and the made profiles' folder too: another user's would
// decide who saves, and which profiles the desktop is handed.
const char* const dataFileNames[]
    = { "Log.txt",          "Log.old.txt",       "Tree.txt",       "Settings.txt",
        "KWinOutputs.txt",  "GnomeProfiles.txt", "NightLight.txt", "NightLightKeptOut.txt",
        ".rampkeeper.lock", "Profiles" };

// The line that says why this copy is read-only, for the log and the window.
void WorkReadOnly(const QString& reason)
{
    RefuseDataFileSaves(reason);
    LogEvent log;
    log.Timestamp() << reason << " It keeps the ramps of its own display, but no change made in it is saved.\n\n"
                    << Flush;
}

} // namespace

QByteArray UnsafeDataFolder([[maybe_unused]] const QString& folder)
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(folder);
    struct stat st
    {
    };
    if (::stat(path.constData(), &st) != 0)
        return {};
    const uid_t me = ::geteuid();
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "can be written by other users";
    if (st.st_uid != me)
        return "belongs to another user";
    // Not followed: a link is judged as itself (its owner could point it
    // anywhere).
    for (const char* name : dataFileNames) {
        if (::lstat((path + '/' + name).constData(), &st) == 0 && st.st_uid != me)
            return QByteArray("holds ") + name + " of another user";
    }
#endif
    return {};
}

DataFiles ChooseDataFiles()
{
    DataFiles files;
    files.folder = QCoreApplication::applicationDirPath();
    if (InstalledFolder(files.folder))
        files.why = "is where the program is installed";
    else if (!FolderWritable(files.folder))
        files.why = "cannot be written";
    else
        files.why = UnsafeDataFolder(files.folder);
    if (!files.why.isEmpty()) {
        const QString perUser = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Without a home folder there is nothing better than the program's.
        if (!perUser.isEmpty()) {
            files.folder = perUser;
            files.perUser = true;
            if (!MakePrivateFolder(perUser))
                std::fprintf(stderr, "Rampkeeper: cannot create the data folder \"%s\".\n", qPrintable(perUser));
            files.unsafe = UnsafeDataFolder(perUser);
        }
    }
    files.log = files.folder + QStringLiteral("/Log.txt");
    files.tree = files.folder + QStringLiteral("/Tree.txt");
    files.settings = files.folder + QStringLiteral("/Settings.txt");
    return files;
}

#ifdef Q_OS_UNIX

namespace {

// The lock file's descriptor and path, held until the process ends.
class HeldLock
{
public:
    HeldLock(int fd, QByteArray path)
        : fd_(fd)
        , path_(std::move(path))
    { }
    // Removed while still held: a copy that opened it meanwhile finds its
    // file gone from the folder when it gets the lock, and tries again.
    ~HeldLock()
    {
        ::unlink(path_.constData());
        ::close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
    QByteArray path_;
};

// A namespace-scope object goes after the exit handler has run.
std::unique_ptr<HeldLock> heldLock;

QByteArray OwnDisplay()
{
    const QByteArray display = SingleInstance::DisplayVariable();
    return display.isEmpty() ? QByteArray("none") : display;
}

// "PID DISPLAY\n" as the holder wrote it, for the log: "display :0,
// process 1234"; empty when it says nothing readable.
QByteArray Holder(int fd)
{
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return {};
    static const QRegularExpression line(QStringLiteral("^(\\d{1,10}) ([\\x21-\\x7e]{1,100})\\n"));
    const QRegularExpressionMatch m = line.match(QString::fromLatin1(buffer, static_cast<int>(n)));
    if (!m.hasMatch())
        return {};
    return "display " + m.captured(2).toLatin1() + ", process " + m.captured(1).toLatin1();
}

} // namespace

DataFolderLock LockDataFolder(const DataFiles& files)
{
    const QString& folder = files.folder;
    if (!files.unsafe.isEmpty()) {
        WorkReadOnly(QStringLiteral("The data folder %1 %2; this copy is read-only and reads no file of another user "
                                    "there.")
                         .arg(QDir::toNativeSeparators(folder), QString::fromLocal8Bit(files.unsafe)));
        return DataFolderLock::ReadOnly;
    }
    const QByteArray path = QFile::encodeName(folder) + "/.rampkeeper.lock";
    QByteArray failure;
    // A few rounds at most: each one lost means a holder ended meanwhile.
    for (int round = 0; round < 5; ++round) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            failure = errno == ELOOP ? QByteArray(".rampkeeper.lock is a symbolic link")
                                     : ".rampkeeper.lock: " + QByteArray(std::strerror(errno));
            break;
        }
        struct stat held
        {
        }, named {};
        // Another user's lock file would let that user decide who saves.
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
            failure = ".rampkeeper.lock is not a file of this user's";
            ::close(fd);
            break;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                failure = ".rampkeeper.lock: " + QByteArray(std::strerror(errno));
                ::close(fd);
                break;
            }
            const QByteArray holder = Holder(fd);
            ::close(fd);
            const QString reason
                = QStringLiteral("Another copy of Rampkeeper (%1) saves in %2; this copy is read-only.")
                      .arg(QString::fromLatin1(holder.isEmpty() ? QByteArray("starting") : holder),
                           QDir::toNativeSeparators(folder));
            WorkReadOnly(reason);
            return DataFolderLock::ReadOnly;
        }
        if (::lstat(path.constData(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            const QByteArray me = QByteArray::number(static_cast<qint64>(::getpid())) + ' ' + OwnDisplay() + '\n';
            // Should this fail, the lock holds all the same; only its holder goes unnamed.
            [[maybe_unused]] const bool written
                = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, me.constData(), me.size(), 0) == me.size();
            heldLock = std::make_unique<HeldLock>(fd, path);
            return DataFolderLock::Writer;
        }
        ::close(fd); // removed by a holder that ended: lock the new one
    }
    // Without the lock another copy's saves could not be told from ours:
    // better no writer than two.
    WorkReadOnly(QStringLiteral("Cannot lock the data folder %1 (%2); this copy is read-only.")
                     .arg(QDir::toNativeSeparators(folder),
                          QString::fromLocal8Bit(failure.isEmpty() ? QByteArray("it kept changing") : failure)));
    return DataFolderLock::ReadOnly;
}

void RemoveOrphanSaveFiles(const QString& folder)
{
    // WriteWholeFile's temporary names: the file's name, a dot, six letters.
    static const QRegularExpression orphan(QStringLiteral(
        "^(Tree|Settings|KWinOutputs|GnomeProfiles|NightLight|NightLightKeptOut)\\.txt\\.[A-Za-z0-9]{6}$"));
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    const uid_t me = ::geteuid();
    for (const QString& name : names) {
        if (!orphan.match(name).hasMatch())
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat st
        {
        };
        // Looked at again as itself: the listing is no promise it is still a file.
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        LogEvent log;
        log.Timestamp();
        if (::unlink(path.constData()) == 0)
            log << "Removed " << name << ", a copy left by a save that was cut short.\n\n" << Flush;
        else
            log << "Could not remove " << name << ", a copy left by a save that was cut short: " << std::strerror(errno)
                << ".\n\n"
                << Flush;
    }
}

#else

DataFolderLock LockDataFolder(const DataFiles&)
{
    return DataFolderLock::Writer;
}

void RemoveOrphanSaveFiles(const QString&) { }

#endif
