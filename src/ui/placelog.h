#pragma once

class LogEvent;

// The small log helpers the main window's commands share: the selected place
// (monitor, resolution, mode) as the log writes it, and one-line events.

enum Stamp
{
    Plain,
    Stamped,
};

// One whole log event of a single text, flushed.
void LogLine(const char* text, Stamp stamp = Plain);

// The selected place as the log writes it: "Monitor:" and its lines, then,
// with more levels, "Resolution: WxH" and "Mode:" with its lines. Every
// place line ends the text with its own line end; the caller writes what
// follows.
void LogPlace(LogEvent& log, int levels, const char* resolutionLead = "\nResolution: ");

// One whole log event: lead, the place, and tail; flushed.
void LogPlaceLine(const char* lead, int levels, const char* tail, Stamp stamp = Plain,
                  const char* resolutionLead = "\nResolution: ");
