#include "textio.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QByteArray TooLargeReason(const QString& path, qint64 maxSize)
{
    return path.toLocal8Bit() + " is larger than " + SizeText(maxSize) + "; it is not read.";
}

#ifdef Q_OS_UNIX
// Empty for a regular file.
QByteArray KindReason(const QString& path, mode_t mode)
{
    const char* kind = nullptr;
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
    else
        kind = "a special file";
    return path.toLocal8Bit() + " is " + kind + ", not a regular file.";
}
#endif

} // namespace

QByteArray NotRegularFileReason(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QByteArray();
    return KindReason(path, info.st_mode);
#else
    const QFileInfo info(path);
    if (!info.exists() || info.isFile())
        return QByteArray();
    return path.toLocal8Bit() + (info.isDir() ? " is a directory" : " is a special file") + ", not a regular file.";
#endif
}

bool OpenRegularFile(QFile& file, QIODevice::OpenMode mode, QByteArray* reason, qint64 maxSize)
{
    QByteArray why;
    const QString path = file.fileName();
#ifdef Q_OS_UNIX
    // O_NONBLOCK: opening a FIFO blocks until its other end opens, and a
    // write-only open of one without a reader fails with ENXIO instead.
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (mode & QIODevice::WriteOnly)
        flags |= O_WRONLY | O_CREAT | ((mode & QIODevice::Append) ? O_APPEND : 0);
    else
        flags |= O_RDONLY;
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0666);
    if (fd < 0) {
        if (errno == ENXIO || errno == EISDIR)
            why = NotRegularFileReason(path);
    } else {
        struct stat info = {};
        if (::fstat(fd, &info) != 0)
            why = path.toLocal8Bit() + " cannot be examined.";
        else if (!S_ISREG(info.st_mode))
            why = KindReason(path, info.st_mode);
        else if (maxSize >= 0 && info.st_size > maxSize)
            why = TooLargeReason(path, maxSize);
        if (why.isEmpty()) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
                return true;
        }
        ::close(fd);
    }
#else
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

bool WriteWholeFile(QSaveFile& file, const QByteArray& text, QByteArray* reason, FileMode mode)
{
    // QSaveFile renames its temporary file over whatever the path names; a
    // FIFO or a device node would be replaced by a regular file.
    const QByteArray why = NotRegularFileReason(file.fileName());
    if (!why.isEmpty()) {
        if (reason)
            *reason = why;
        return false;
    }
    QIODevice::OpenMode openMode = QIODevice::WriteOnly;
    if (mode == FileMode::Text)
        openMode |= QIODevice::Text;
    if (!file.open(openMode))
        return false;
    // QSaveFile::commit() misses a failure of the flush its close() makes
    // (it would put a cut-off file in place), so flush and check here first.
    if (file.write(text) != text.size() || !file.flush())
        file.cancelWriting();
    return file.commit();
}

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
