#pragma once

#include <QByteArray>
#include <QString>

// Where the three data files live: the folder and the path of each.
struct DataFiles
{
    QString folder;
    bool perUser = false; // the executable's folder is not for data
    QByteArray why; // why not, for the log ("cannot be written")
    // Why the per-user folder is no place for this user's data files either
    // (as UnsafeDataFolder); this copy then works read-only there.
    QByteArray unsafe;
    QString log;
    QString tree;
    QString settings;
};

// Chooses the data folder. A copy unpacked into a folder of its own keeps its
// files beside the executable (a portable copy); a program installed where
// the user cannot write (/usr/bin) keeps them in the per-user data folder
// instead, or every save would fail and the log would be lost. So does a copy
// in a folder that is not the user's alone: one that group or others may
// write (mode 1777, 775), that belongs to another user, or that holds a data
// file of another user, who could otherwise choose what this user's copy
// loads and read its log. Creates the per-user folder when needed, for this
// user alone (mode 0700; a failure is said on stderr: the log is not open
// yet), and gives it the same test.
DataFiles ChooseDataFiles();

// Why folder is no place for this user's data files (the words after "the
// program's folder … "), or empty when it is one. The files themselves are
// checked again as they are opened (OpenDataFile).
QByteArray UnsafeDataFolder(const QString& folder);

// One writer per data folder. Two copies of the program may run for one user
// (one per display), and both would save Tree.txt and Settings.txt over each
// other's changes. The first copy holds an advisory lock on
// ".rampkeeper.lock" in the data folder until it ends (the system releases
// it when the process dies, however it ends); a later copy finds it held,
// works read-only and says so. The lock file names the holder's display and
// process; the holder removes it as it ends. A lock that cannot be taken
// (a symbolic link, a file of another user, no permission) makes this copy
// read-only too: it could not tell whether another copy saves.
enum class DataFolderLock
{
    Writer, // this copy saves the data files
    ReadOnly, // another copy does, or may; saves are refused (RefuseDataFileSaves)
};
// Takes the lock for the rest of the process and logs what came of it when
// it is not plainly the writer's. A data folder that is not safe
// (files.unsafe) is not locked: this copy is read-only there. Call once,
// after the log is open.
DataFolderLock LockDataFolder(const DataFiles& files);

// Removes what a save cut short by a kill or a crash left beside Tree.txt,
// Settings.txt, KWinOutputs.txt and GnomeProfiles.txt (the desktop's own
// colour settings the program gives back): the temporary copy ("Tree.txt.AbCdEf", a whole file) that
// was never renamed into place. Only regular files of the user's own with
// exactly that name pattern go; a symbolic link is never followed nor
// removed. Each removal is logged. Only the writer may call it: another
// copy's save may be under way.
void RemoveOrphanSaveFiles(const QString& folder);
