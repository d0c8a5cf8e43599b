#pragma once

#include <QString>
#include <QStringList>

// The command lines that answer and end without starting a keeper or asking
// one to show its window: --help, --version, and --status [--json], which
// asks the keeper of this display through its socket (singleinstance.h).
// Every other command line is the program's own (startup.h).

// Exit codes of the program, as its manual page lists them.
enum ExitCode
{
    exitOk = 0, // also for a command line of switches the program does not take: it ends at once
    exitFailure = 1, // no display to show the window on or to ask; a keeper that did not answer
    exitUsage = 2, // an option in the long form ("--…") that is none of ours
    exitBadValue = 2, // --night-light: a value it does not take
    exitNoKeeper = 3, // --status, --night-light: no Rampkeeper runs on this display
};

// The first argument in the long form ("--…") that is none of the options
// below, or an empty string. Such a command line ends with exitUsage before
// anything starts.
QString UnknownLongOption(const QStringList& arguments);

// Why the program does not take a command line that is not one of the
// tool's: "unknown option '-status'", "'-start' given twice" …; empty for the
// ones it takes (none, "-start", "-hide", or both switches in either order).
QString RejectionReason(const QStringList& arguments);

// Says on stderr that the command line was refused, the GNU way:
// "rampkeeper: <reason>" and "Try 'rampkeeper --help'.".
void PrintRejection(const QString& reason);

// True for the command lines below: arguments (after the program name) hold
// --help or --version anywhere, or are exactly --status, with or without
// --json, or exactly --night-light and its value.
bool IsToolCommandLine(const QStringList& arguments);

// Runs such a command line, printing on stdout (messages about a missing or
// silent keeper on stderr), and returns the exit code.
int RunToolCommandLine(const QStringList& arguments);

// The usage --help prints.
QString UsageText();

// What --status prints for the keeper's JSON answer: one line per attached
// monitor, its fields separated by tabs: connector, monitor, association
// ("none" for none), state ("loaded, verified" …). Empty when the answer is
// not the JSON array the keeper sends. Whatever a field holds, the line is
// printable text: a tab or a line end becomes a blank, and a control or
// format character an escape ("\x1b", "\u202e"), as a terminal would
// otherwise act on it.
QString StatusLines(const QByteArray& json, bool* valid);

// What --status --json prints for it: the same JSON array, written again
// with such characters inside its strings escaped ("\u001b"). Empty when
// the answer is no JSON array.
QString StatusJson(const QByteArray& json);

// The value of --night-light as the keeper takes it: "on", "off", or a
// temperature of 1000 … 6500 kelvin in decimal. False for anything else.
bool ValidNightLightValue(const QString& value);
