#pragma once

// A folder on a file system of its own, a tmpfs of a few KiB that the test
// mounts, so that a save can meet a full disk or a read-only folder for real
// (root writes into any folder whatever its permission bits say). Mounting
// needs root (CAP_SYS_ADMIN): without it Problem() says so and the test must
// fail. Unmounted when the object goes.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

class SmallFileSystem
{
public:
    explicit SmallFileSystem(int kib = 16)
    {
        if (!dir_.isValid()) {
            problem_ = QStringLiteral("no temporary folder to mount on");
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(kib) + "k,mode=0755";
        if (::mount("tmpfs", Path8(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
            problem_ = QStringLiteral("cannot mount a tmpfs on %1 (%2): the test needs root")
                           .arg(dir_.path(), QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem()
    {
        if (mounted_)
            ::umount2(Path8(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty when the folder is mounted; else why not.
    QString Problem() const { return problem_; }
    QString FilePath(const QString& name) const { return dir_.filePath(name); }

    // Fills the rest of the space with a file of its own; Free removes it.
    bool Fill()
    {
        QFile filler(FilePath(QStringLiteral(".filler")));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(512, 'x');
        while (filler.write(block) == block.size()) { }
        return filler.error() != QFileDevice::NoError; // stopped by the full disk
    }
    bool Free() { return QFile::remove(FilePath(QStringLiteral(".filler"))); }

    bool SetReadOnly(bool readOnly)
    {
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
        return ::mount("tmpfs", Path8(), "tmpfs", flags, nullptr) == 0;
    }

private:
    const char* Path8()
    {
        path8_ = QFile::encodeName(dir_.path());
        return path8_.constData();
    }

    QTemporaryDir dir_;
    QByteArray path8_;
    QString problem_;
    bool mounted_ = false;
};
