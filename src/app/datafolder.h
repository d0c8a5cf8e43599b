#pragma once

#include <QString>

// Where the three data files live: the folder and the path of each.
struct DataFiles
{
    QString folder;
    bool perUser = false; // the executable's folder is not for data
    const char* why = ""; // why not, for the log
    QString log;
    QString tree;
    QString settings;
};

// Chooses the data folder. A copy unpacked into a folder of its own keeps its
// files beside the executable (a portable copy); a program installed where
// the user cannot write (/usr/bin) keeps them in the per-user data folder
// instead, or every save would fail and the log would be lost. Creates the
// per-user folder when needed (a failure is said on stderr: the log is not
// open yet).
DataFiles ChooseDataFiles();
