/*
 * Writes the selected place into log events: LogPlace adds monitor, resolution and mode lines by
 * level, and the other two helpers each build, optionally timestamp and flush one whole event.
 */
#include "placelog.h"

#include "core/activitylog.h"
#include "tree/tree.h"

void LogLine(const char* text, Stamp stamp)
{
    LogEvent log;
    if (stamp == Stamped)
        log.Timestamp();
    log << text << Flush;
}

void LogPlace(LogEvent& log, int levels, const char* resolutionLead)
{
    log << "Monitor:\n";
    associationTree.LogMonitor(log);
    // Levels of 1 or less stop at the monitor, 2 at the resolution.
    if (levels < 2)
        return;
    log << resolutionLead;
    associationTree.LogResolution(log);
    if (levels < 3)
        return;
    log << "\nMode:\n";
    associationTree.LogMode(log);
}

void LogPlaceLine(const char* lead, int levels, const char* tail, Stamp stamp, const char* resolutionLead)
{
    LogEvent log;
    if (stamp == Stamped)
        log.Timestamp();
    log << lead;
    LogPlace(log, levels, resolutionLead);
    log << tail << Flush;
}
