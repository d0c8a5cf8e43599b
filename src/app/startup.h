#pragma once

#include <QStringList>

// The program: start-up in its fixed order, the event loop, and the exit
// handler that runs once on every orderly way out; or, for --help, --version
// and --status, only their answer (commandline.h). Returns the process exit
// code (commandline.h's ExitCode): 0 for every run of the keeper, also one
// ended by switches it does not take (said on stderr); 2, before anything
// starts, for an unknown option of the long form.
int RunApplication(int argc, char* argv[]);

// Whether the arguments after the program name are a command line the
// program accepts: none, "-start", "-hide", or both switches in either order.
bool CommandLineAccepted(const QStringList& arguments);

// Stops the loop, loads linear ramps when asked to, writes the last log
// lines. Runs at most once per process, whichever exit path gets there first.
void ExitHandler();
