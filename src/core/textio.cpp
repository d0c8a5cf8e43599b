/*
 * Opens, writes and keeps user files on disk, and turns path bytes into text and back.
 * OpenRegularFile and OpenDataFile share OpenChecked, which opens first and then checks the opened
 * descriptor for kind, owner and size. WriteWholeFile writes a temporary file beside the target
 * and renames it into place, so the old file stays whole on failure. KeepBesideOnce saves a file's
 * bytes under a dated ".unread-" name, reusing an identical earlier copy, and trims old copies.
 * PathText and PathBytes carry bytes that are not UTF-8 through a QString as lone surrogates
 * U+DC80 to U+DCFF.
 */
#include "textio.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#endif

namespace {

QByteArray TooLargeReason(const QString& path, qint64 maxSize)
{
    return path.toLocal8Bit() + " is larger than " + SizeText(maxSize) + "; it is not read.";
}

QByteArray OtherUsersReason(const QString& path)
{
    return path.toLocal8Bit() + " belongs to another user; it is not used.";
}

#ifdef Q_OS_UNIX
// Empty for a regular file.
QByteArray KindReason(const QString& path, mode_t mode)
{
    const char* kind = nullptr;
    // S_ISLNK can only match a mode from lstat or from fstatat with AT_SYMLINK_NOFOLLOW, because
    // stat follows links and never reports one.
    if (S_ISREG(mode))
        return QByteArray();
    if (S_ISFIFO(mode))
        kind = "a FIFO";
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        kind = "a device";
    else if (S_ISDIR(mode))
        kind = "a directory";
    else if (S_ISSOCK(mode))
        kind = "a socket";
    else if (S_ISLNK(mode))
        kind = "a symbolic link";
    else
        kind = "a special file";
    return path.toLocal8Bit() + " is " + kind + ", not a regular file.";
}
#endif

// One name tried by KeepBeside.
enum class KeepAttempt
{
    // The name now holds the bytes, and KeepBeside returns it.
    Kept,
    Taken, // the name is in use: try the next one
    NoLinks, // the file system has no hard links: copy instead
    Failed, // reason set
};

// "Tree.txt" → "Tree.unread-2026-12-17.txt" (n 1), "Tree.unread-2026-12-17-2.txt" (n 2) …
QString KeptPath(const QFileInfo& info, const QString& day, int n)
{
    // completeBaseName drops only the last suffix, so "a.b.txt" with n 3 gives
    // "a.b.unread-<day>-3.txt". A name without a suffix gets no trailing dot.
    QString name = info.completeBaseName() + QStringLiteral(".unread-") + day;
    if (n > 1)
        name += QLatin1Char('-') + QString::number(n);
    if (!info.suffix().isEmpty())
        name += QLatin1Char('.') + info.suffix();
    return info.dir().filePath(name);
}

QByteArray CannotKeepReason(const QString& kept, const QString& why)
{
    return kept.toLocal8Bit() + " cannot be made: " + why.toLocal8Bit();
}

#ifdef Q_OS_UNIX
// A hard link shares the file's inode, so no bytes are copied. When WriteWholeFile later renames a
// new file over path, the kept name still holds the old bytes.
KeepAttempt LinkAs(const QString& path, const QString& kept, QByteArray& reason)
{
    // Not followed: only a regular file is linked.
    if (::linkat(AT_FDCWD, QFile::encodeName(path).constData(), AT_FDCWD, QFile::encodeName(kept).constData(), 0) == 0)
        return KeepAttempt::Kept;
    const int error = errno;
    // EEXIST means the name is taken, and KeepBeside tries the next n.
    if (error == EEXIST)
        return KeepAttempt::Taken;
    // These errors mean this file system or this user cannot make the link. KeepBeside then
    // copies, for this name and every later one.
    if (error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP)
        return KeepAttempt::NoLinks;
    reason = CannotKeepReason(kept, QString::fromLocal8Bit(::strerror(error)));
    return KeepAttempt::Failed;
}

// A link or a special file has no bytes of its own to copy: it moves aside
// as itself, never over a name in use.
KeepAttempt MoveAs(const QString& path, const QString& kept, QByteArray& reason)
{
    // RENAME_NOREPLACE makes the rename fail with EEXIST rather than replace an existing kept
    // name.
    if (::renameat2(AT_FDCWD, QFile::encodeName(path).constData(), AT_FDCWD, QFile::encodeName(kept).constData(),
                    RENAME_NOREPLACE)
        == 0)
        return KeepAttempt::Kept;
    const int error = errno;
    if (error == EEXIST)
        return KeepAttempt::Taken;
    reason = CannotKeepReason(kept, QString::fromLocal8Bit(::strerror(error)));
    return KeepAttempt::Failed;
}
#endif

KeepAttempt CopyAs(const QString& path, const QString& kept, QByteArray& reason)
{
    QFile target(kept);
    // NewOnly fails when kept already exists, so an existing copy is never overwritten. The new
    // file is readable and writable by its owner only.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // exists() follows links, so a dangling link is caught by isSymLink. Either case means the
        // name is in use.
        if (QFileInfo::exists(kept) || QFileInfo(kept).isSymLink())
            return KeepAttempt::Taken;
        reason = CannotKeepReason(kept, target.errorString());
        return KeepAttempt::Failed;
    }
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        reason = path.toLocal8Bit() + " cannot be read: " + source.errorString().toLocal8Bit();
        // A partly made copy is removed, so a cut-off file never sits under a kept name.
        target.remove();
        return KeepAttempt::Failed;
    }
    constexpr qint64 chunk = 1024 * 1024;
    while (!source.atEnd()) {
        const QByteArray bytes = source.read(chunk);
        if (bytes.isEmpty() || target.write(bytes) != bytes.size()) {
            reason = CannotKeepReason(kept, bytes.isEmpty() ? source.errorString() : target.errorString());
            target.remove();
            return KeepAttempt::Failed;
        }
    }
    // Buffered bytes are written here, so a failure of the last write is still reported.
    if (!target.flush()) {
        reason = CannotKeepReason(kept, target.errorString());
        target.remove();
        return KeepAttempt::Failed;
    }
    return KeepAttempt::Kept;
}

} // namespace

// Tries names with n from 1 to 1000 for today's date. A file that is not regular is moved, a
// regular file is hard-linked, and a regular file is copied when links are unavailable. Taken goes
// on to the next n, while Kept or Failed ends the loop.
QString KeepBeside(const QString& path, QByteArray* reason)
{
    const QFileInfo info(path);
    const QString day = QDate::currentDate().toString(Qt::ISODate);
    QByteArray why;
#ifdef Q_OS_UNIX
    struct stat entry = {};
    // When lstat fails, for example because the file is gone, move is false. The link attempt then
    // fails and sets the reason.
    const bool move = ::lstat(QFile::encodeName(path).constData(), &entry) == 0 && !S_ISREG(entry.st_mode);
    bool links = !move;
#else
    const bool links = false;
#endif
    for (int n = 1; n <= 1000; ++n) {
        const QString kept = KeptPath(info, day, n);
        KeepAttempt attempt = KeepAttempt::NoLinks;
#ifdef Q_OS_UNIX
        if (move)
            attempt = MoveAs(path, kept, why);
        else if (links)
            attempt = LinkAs(path, kept, why);
        // Falling back here lets CopyAs try the same name in this pass.
        if (attempt == KeepAttempt::NoLinks)
            links = false;
        if (!move && !links)
#else
        if (!links)
#endif
            attempt = CopyAs(path, kept, why);
        if (attempt == KeepAttempt::Kept)
            return kept;
        if (attempt == KeepAttempt::Failed)
            break;
    }
    // why is still empty only when all 1000 names were taken.
    if (why.isEmpty())
        why = path.toLocal8Bit() + " has too many kept copies for " + day.toLocal8Bit() + ".";
    if (reason)
        *reason = why;
    return QString();
}

// The parent folders get default permissions; only the last folder is made with mode 0700. An
// existing directory, or a link to one, counts as success whatever its permissions.
bool MakePrivateFolder(const QString& folder)
{
#ifdef Q_OS_UNIX
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        return false;
    const QByteArray native = QFile::encodeName(folder);
    struct stat info = {};
    return ::mkdir(native.constData(), 0700) == 0
        || (errno == EEXIST && ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode));
#else
    return QDir().mkpath(folder);
#endif
}

// Bytes below 0x20 and 0x7f become '?', and bytes from 0x80 up are left as they are. For example,
// "ab\ncd" with length 3 gives "ab?...".
QByteArray Abridged(const QByteArray& text, int length)
{
    QByteArray shown = text.left(length);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    if (text.size() > length)
        shown += "...";
    return shown;
}

// stat follows links, so a link to a regular file yields an empty reason. A path that does not
// exist also yields an empty reason.
QByteArray NotRegularFileReason(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat info = {};
    if (::stat(PathBytes(path).constData(), &info) != 0)
        return QByteArray();
    return KindReason(path, info.st_mode);
#else
    const QFileInfo info(path);
    if (!info.exists() || info.isFile())
        return QByteArray();
    return path.toLocal8Bit() + (info.isDir() ? " is a directory" : " is a special file") + ", not a regular file.";
#endif
}

namespace {

// Who a file may be opened for: anyone's, following a symbolic link (a
// colour profile), or only this user's, the name itself (a data file).
enum class Whose
{
    Anyone,
    Mine,
};

// The checks run on the opened descriptor through fstat, so they describe the file actually opened
// and not a name that could change in between. Mine adds O_NOFOLLOW, creates with mode 0600 and
// requires the effective user as owner. A negative maxSize means no limit.
bool OpenChecked(QFile& file, QIODevice::OpenMode mode, QByteArray* reason, qint64 maxSize, Whose whose)
{
    QByteArray why;
    const QString path = file.fileName();
#ifdef Q_OS_UNIX
    // O_NONBLOCK: opening a FIFO blocks until its other end opens, and a
    // write-only open of one without a reader fails with ENXIO instead.
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (whose == Whose::Mine)
        flags |= O_NOFOLLOW;
    if (mode & QIODevice::WriteOnly)
        flags |= O_WRONLY | O_CREAT | ((mode & QIODevice::Append) ? O_APPEND : 0);
    else
        flags |= O_RDONLY;
    const QByteArray native = PathBytes(path);
    const int fd = ::open(native.constData(), flags, whose == Whose::Mine ? 0600 : 0666);
    if (fd < 0) {
        // ENXIO comes from a FIFO with no reader, EISDIR from a directory, and ELOOP from
        // O_NOFOLLOW meeting a link. Any other error leaves why empty, so reason is set empty.
        if (errno == ENXIO || errno == EISDIR || errno == ELOOP) {
            struct stat info = {};
            const int found
                = whose == Whose::Mine ? ::lstat(native.constData(), &info) : ::stat(native.constData(), &info);
            if (found == 0)
                why = KindReason(path, info.st_mode);
        }
    } else {
        struct stat info = {};
        if (::fstat(fd, &info) != 0)
            why = path.toLocal8Bit() + " cannot be examined.";
        else if (!S_ISREG(info.st_mode))
            why = KindReason(path, info.st_mode);
        else if (whose == Whose::Mine && info.st_uid != ::geteuid())
            why = OtherUsersReason(path);
        else if (maxSize >= 0 && info.st_size > maxSize)
            why = TooLargeReason(path, maxSize);
        if (why.isEmpty()) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // With AutoCloseHandle the QFile owns fd from here. On any failure the descriptor is
            // closed below instead.
            if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
                return true;
        }
        ::close(fd);
    }
#else
    Q_UNUSED(whose);
    why = NotRegularFileReason(path);
    if (why.isEmpty() && maxSize >= 0 && QFileInfo(path).size() > maxSize)
        why = TooLargeReason(path, maxSize);
    if (why.isEmpty() && file.open(mode))
        return true;
#endif
    if (reason)
        *reason = why;
    return false;
}

} // namespace

bool OpenRegularFile(QFile& file, QIODevice::OpenMode mode, QByteArray* reason, qint64 maxSize)
{
    return OpenChecked(file, mode, reason, maxSize, Whose::Anyone);
}

bool OpenDataFile(QFile& file, QIODevice::OpenMode mode, QByteArray* reason, qint64 maxSize)
{
    return OpenChecked(file, mode, reason, maxSize, Whose::Mine);
}

#ifdef Q_OS_UNIX

namespace {

// A descriptor closed when it goes.
class Descriptor
{
public:
    // A negative fd means none, and the destructor then closes nothing.
    explicit Descriptor(int fd)
        : fd_(fd)
    { }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes it now; false, with errno, when the close reports a failed write.
    bool Close()
    {
        // The field is cleared before closing, so the destructor never closes the number a second
        // time, even when close fails.
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

QByteArray ErrnoReason(const QString& path, int error)
{
    return path.toLocal8Bit() + ": " + ::strerror(error);
}

// Retries after EINTR and moves past partial writes. A write of zero bytes is reported as EIO, so
// the caller's errno is never stale.
bool WriteAll(int fd, const QByteArray& text)
{
    const char* data = text.constData();
    qsizetype left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

// A new file beside name in folder, "name.AbCdEf", made here and nowhere
// else (O_EXCL: never an existing file nor a link's target).
int CreateTemporary(int folder, const QByteArray& name, QByteArray& temporary)
{
    // Each attempt picks six of 52 letters. A collision with an existing name, reported as EEXIST,
    // tries again up to 100 times. Any other error returns at once.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = name + '.';
        for (int i = 0; i < 6; ++i)
            temporary += letters[QRandomGenerator::global()->bounded(52)];
        const int fd
            = ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    // All 100 names were taken, and the caller reads EEXIST from errno.
    errno = EEXIST;
    return -1;
}

} // namespace

// Line ends are written as they are here: text and binary are one.
bool WriteWholeFile(const QString& path, const QByteArray& text, QByteArray* reason, FileMode)
{
    // The FileMode argument is not used here.
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    const auto fail = [reason](const QByteArray& why) {
        if (reason)
            *reason = why;
        return false;
    };
    // The folder may be reached through links (a home on another disk); the
    // file's own name is never followed.
    const Descriptor folder(
        ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(ErrnoReason(path, errno));
    struct stat old = {};
    // AT_SYMLINK_NOFOLLOW examines the name itself, so a link there is refused as "a symbolic
    // link".
    const bool existed = ::fstatat(folder.get(), name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && !S_ISREG(old.st_mode))
        return fail(KindReason(path, old.st_mode));
    if (existed && old.st_uid != ::geteuid())
        return fail(OtherUsersReason(path));
    QByteArray temporary;
    Descriptor file(CreateTemporary(folder.get(), name, temporary));
    if (file.get() < 0)
        return fail(ErrnoReason(path, errno));
    // Written whole and on disk before the rename, or a crash could leave an
    // empty file in place of the old one.
    bool written = (!existed || ::fchmod(file.get(), old.st_mode & 0777) == 0) && WriteAll(file.get(), text)
        && ::fsync(file.get()) == 0;
    // Close runs first in this expression, so it happens even after an earlier failure, and an
    // error it reports also fails the save.
    written = file.Close() && written;
    // The rename is within one folder descriptor, so the name points to either the old file or the
    // whole new one, never to a partial file.
    if (written && ::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) == 0)
        return true;
    // errno is saved before unlinkat can change it.
    const int error = errno;
    ::unlinkat(folder.get(), temporary.constData(), 0);
    return fail(ErrnoReason(path, error));
}

#else

bool WriteWholeFile(const QString& path, const QByteArray& text, QByteArray* reason, FileMode mode)
{
    // Refuses a path that names something other than a regular file. A missing path passes.
    const QByteArray why = NotRegularFileReason(path);
    if (!why.isEmpty()) {
        if (reason)
            *reason = why;
        return false;
    }
    QSaveFile file(path);
    QIODevice::OpenMode openMode = QIODevice::WriteOnly;
    // Text mode lets Qt convert line ends on write.
    if (mode == FileMode::Text)
        openMode |= QIODevice::Text;
    bool written = file.open(openMode);
    // QSaveFile::commit() misses a failure of the flush its close() makes
    // (it would put a cut-off file in place), so flush and check here first.
    if (written && (file.write(text) != text.size() || !file.flush()))
        file.cancelWriting();
    written = written && file.commit();
    if (!written && reason)
        *reason = (QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString()).toLocal8Bit();
    return written;
}

#endif

// Reads at most limit - 1 bytes. The delimiter is consumed but not kept. For example, limit 4 on
// "abcdef" gives "abc" and leaves "def" unread. A limit of 1 or less reads nothing.
QByteArray ReadToken(QIODevice& device, int limit, char delimiter)
{
    QByteArray token;
    char c;
    while (token.size() < limit - 1 && device.getChar(&c)) {
        if (c == delimiter)
            break;
        token.append(c);
    }
    return token;
}

// Exact multiples of a mebibyte are shown in MiB. For example, 16777216 gives "16 MiB", 1048577
// gives "1048577 bytes" and 0 gives "0 bytes".
QByteArray SizeText(qint64 bytes)
{
    constexpr qint64 mebibyte = 1024 * 1024;
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return QByteArray::number(bytes / mebibyte) + " MiB";
    return QByteArray::number(bytes) + " bytes";
}

QByteArray DecimalText(unsigned long long n)
{
    return QByteArray::number(n);
}

namespace {

// A copy KeepBeside made earlier.
struct KeptCopy
{
    QString path;
    QString day;
    int n = 1;
    qint64 size = 0;
};

// The copies of the file beside it, oldest first. Only regular files count: a
// symlink or a folder under such a name is not one of them.
QList<KeptCopy> KeptCopies(const QFileInfo& info)
{
    // Matches the names KeptPath makes. Capture 1 is the day and capture 2 is the optional number
    // after it.
    QString pattern = QStringLiteral("^") + QRegularExpression::escape(info.completeBaseName())
        + QStringLiteral("\\.unread-(\\d{4}-\\d{2}-\\d{2})(?:-(\\d+))?");
    if (!info.suffix().isEmpty())
        pattern += QStringLiteral("\\.") + QRegularExpression::escape(info.suffix());
    const QRegularExpression name(pattern + QLatin1Char('$'));
    QList<KeptCopy> copies;
    const QDir dir = info.dir();
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QRegularExpressionMatch match = name.match(entry.fileName());
        if (!match.hasMatch() || entry.isSymLink() || !entry.isFile())
            continue;
        // A name with no "-n" part is the first copy of its day, n 1.
        const int n = match.captured(2).isEmpty() ? 1 : match.captured(2).toInt();
        copies.append(KeptCopy { entry.filePath(), match.captured(1), n, entry.size() });
    }
    // ISO day text sorts in date order, so the oldest day comes first, then the lowest n within a
    // day.
    std::sort(copies.begin(), copies.end(),
              [](const KeptCopy& a, const KeptCopy& b) { return a.day != b.day ? a.day < b.day : a.n < b.n; });
    return copies;
}

// Whether the regular files at a and b hold the same bytes; false when
// either cannot be read.
bool SameBytes(const QString& a, const QString& b, qint64 bSize)
{
    QFile first(a);
    QFile second(b);
    // Both sizes must equal bSize before any bytes are compared.
    if (!OpenRegularFile(first, QIODevice::ReadOnly, nullptr) || first.size() != bSize
        || !OpenRegularFile(second, QIODevice::ReadOnly, nullptr) || second.size() != bSize)
        return false;
    constexpr qint64 chunk = 1024 * 1024;
    while (!first.atEnd()) {
        const QByteArray bytes = first.read(chunk);
        if (bytes.isEmpty() || bytes != second.read(chunk))
            return false;
    }
    // Checks that second has nothing left over beyond first's bytes.
    return second.atEnd();
}

// Removes the oldest copies, all but keep, while there are too many or they
// are too large; removed lists those that went.
void TrimKeptCopies(const QFileInfo& info, const QString& keep, QStringList& removed)
{
    // count and total include the copy named by keep, but that copy is never removed. It therefore
    // stays even when it alone passes the byte limit.
    const QList<KeptCopy> copies = KeptCopies(info);
    qsizetype count = copies.size();
    qint64 total = 0;
    for (const KeptCopy& copy : copies)
        total += copy.size;
    for (const KeptCopy& copy : copies) {
        if (count <= maxKeptCopies && total <= maxKeptBytes)
            break;
        // A copy that cannot be removed is skipped and still counts, so later, newer copies may be
        // removed in its place.
        if (copy.path == keep || !QFile::remove(copy.path))
            continue;
        --count;
        total -= copy.size;
        removed.append(copy.path);
    }
}

} // namespace

// An earlier copy of the same size and bytes is reused, with note.earlier set, and no new one is
// made. Trimming runs only when a copy exists, and the copy returned always survives it.
QString KeepBesideOnce(const QString& path, QByteArray* reason, KeepNotes* notes)
{
    KeepNotes ignored;
    KeepNotes& note = notes ? *notes : ignored;
    const QFileInfo info(path);
    QString kept;
    const qint64 size = info.size();
    for (const KeptCopy& copy : KeptCopies(info)) {
        if (copy.size == size && SameBytes(path, copy.path, size)) {
            kept = copy.path;
            note.earlier = true;
            break;
        }
    }
    if (kept.isEmpty())
        kept = KeepBeside(path, reason);
    if (!kept.isEmpty())
        TrimKeptCopies(info, kept, note.removed);
    return kept;
}

namespace {

bool IsEscape(char16_t c)
{
    // Only bytes from 0x80 up are ever escaped by PathText, since every byte below 0x80 decodes as
    // itself.
    return c >= 0xdc80 && c <= 0xdcff;
}

} // namespace

// Decodes UTF-8, and each byte b that does not start a valid sequence becomes U+DC00 + b. For
// example, "a\xffb" gives 'a', U+DCFF, 'b'.
QString PathText(const QByteArray& bytes)
{
#ifdef Q_OS_UNIX
    QString text;
    text.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned lead = p[i];
        int length = 0;
        char32_t code = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1f;
            least = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0f;
            least = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        }
        // A sequence cut off by the end of the bytes is invalid, and its lead byte is escaped.
        bool valid = length > 0 && i + length <= size;
        for (int k = 1; valid && k < length; ++k) {
            valid = (p[i + k] & 0xc0) == 0x80;
            code = (code << 6) | (p[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not
        // UTF-8: their bytes are escaped one by one.
        valid = valid && code >= least && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        if (!valid) {
            text += QChar(static_cast<char16_t>(0xdc00 + lead));
            ++i;
            continue;
        }
        text += QString::fromUcs4(&code, 1);
        i += length;
    }
    return text;
#else
    return QString::fromLocal8Bit(bytes);
#endif
}

// Reverses PathText: each escape U+DC80 to U+DCFF becomes the single byte c - 0xdc00, and the text
// between escapes is encoded as UTF-8.
QByteArray PathBytes(const QString& path)
{
#ifdef Q_OS_UNIX
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype start = 0; // of the run not yet converted
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() && QChar::isLowSurrogate(path.at(i + 1).unicode())) {
            // The low half of a valid pair can fall in the escape range, so the pair is skipped
            // whole and never read as an escape.
            ++i; // a pair, whatever its second half
            continue;
        }
        if (!IsEscape(c))
            continue;
        bytes += QStringView(path).mid(start, i - start).toUtf8();
        bytes += static_cast<char>(c - 0xdc00);
        start = i + 1;
    }
    bytes += QStringView(path).mid(start).toUtf8();
    return bytes;
#else
    return path.toLocal8Bit();
#endif
}

bool PathExists(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat info = {};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(PathBytes(path).constData(), &info) == 0;
#else
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
#endif
}
