#pragma once

#include "ramps/gammaramp.h"
#include "ramps/winrecords.h"

#include <QString>

#include <memory>
#include <mutex>

class LogEvent;

// The association tree: monitors → resolutions → modes, three levels of
// singly linked lists, each with a sentinel node at its head (never shown,
// searched, saved or compared) and a tail pointer. Lists keep append order.
// Ownership runs downwards through unique_ptr; tails and cursors are plain
// observing pointers.

struct Mode
{
    DevModeA displayMode; // identity: bits per pixel, width, height, flags, frequency
    QString profileName; // "", "LINEAR", "NULL", a tint name, or a profile file path
    GammaRamp ramp; // meaningful only while hasFileRamp
    // The profile file was read: its calibration, or the linear ramp of a
    // display profile without calibration curves, is in ramp.
    bool hasFileRamp = false;
    std::unique_ptr<Mode> next;

    Mode();
    Mode(const DevModeA& record, const QString& name);
    ~Mode(); // iterative: long lists never recurse deeply
};

struct Resolution
{
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::unique_ptr<Resolution> next;
    std::unique_ptr<Mode> modesHead; // sentinel
    Mode* modesTail = nullptr;

    Resolution(std::int32_t w = 0, std::int32_t h = 0);
    ~Resolution();
};

struct Monitor
{
    DisplayDeviceA displayDevice;
    char OutputDevice[128] = {}; // description of the adapter that drives it
    bool isGlobal = false;
    std::unique_ptr<Mode> globalMode; // present exactly when isGlobal
    std::unique_ptr<Monitor> next;
    std::unique_ptr<Resolution> resolutionsHead; // sentinel
    Resolution* resolutionsTail = nullptr;

    Monitor();
    explicit Monitor(const DisplayDeviceA& record);
    ~Monitor();
};

// A position in a tree. currentMode is a member of currentResolution's list,
// its sentinel, or currentMonitor's globalMode.
struct TreeCursor
{
    Monitor* currentMonitor = nullptr;
    Resolution* currentResolution = nullptr;
    Mode* currentMode = nullptr;
};

bool SameMonitor(const DisplayDeviceA& a, const DisplayDeviceA& b);
bool SameMode(const DevModeA& a, const DevModeA& b);
void CopyDisplayDevice(DisplayDeviceA& target, const DisplayDeviceA& source);
void CopyDisplayMode(DevModeA& target, const DevModeA& source);

class Tree
{
public:
    Tree();
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // The tree's own cursor; every operation without a cursor argument uses it.
    TreeCursor cursor;
    Monitor* currentMonitor() const { return cursor.currentMonitor; }
    Resolution* currentResolution() const { return cursor.currentResolution; }
    Mode* currentMode() const { return cursor.currentMode; }

    // Cursor steps. The overloads taking a TreeCursor walk a separate cursor
    // and leave the tree's own cursor alone (the polling loop's lookup).
    void ResetCursor() { ResetCursor(cursor); }
    void ResetCursor(TreeCursor& c) const;
    bool NextMonitor() { return NextMonitor(cursor); }
    static bool NextMonitor(TreeCursor& c);
    bool NextResolution() { return NextResolution(cursor); }
    static bool NextResolution(TreeCursor& c);
    bool NextMode() { return NextMode(cursor); }
    static bool NextMode(TreeCursor& c);
    // Back to the sentinel of the current monitor's resolutions (and its
    // modes), or of the current resolution's modes.
    void ResetResolutionCursor() { ResetResolutionCursor(cursor); }
    static void ResetResolutionCursor(TreeCursor& c);
    void ResetModeCursor() { ResetModeCursor(cursor); }
    static void ResetModeCursor(TreeCursor& c);

    bool HasNoMonitors() const;
    bool HasNoResolutions() const;
    bool HasNoModes() const;
    DisplayDeviceA CurrentDisplayDevice() const;
    DevModeA CurrentDisplayMode() const;
    void CurrentSize(std::int32_t& width, std::int32_t& height) const;
    GammaRamp& CurrentRamp();
    void StoreCurrentRamp(const GammaRamp& ramp);

    // Searches: the node found, or nullptr with the cursor on the last node of
    // the list searched (its sentinel when empty).
    Monitor* FindMonitor(const DisplayDeviceA& record) { return FindMonitor(cursor, record); }
    Monitor* FindMonitor(TreeCursor& c, const DisplayDeviceA& record) const;
    Resolution* FindResolution(std::int32_t width, std::int32_t height)
    {
        return FindResolution(cursor, width, height);
    }
    static Resolution* FindResolution(TreeCursor& c, std::int32_t width, std::int32_t height);
    Mode* FindMode(const DevModeA& record) { return FindMode(cursor, record); }
    static Mode* FindMode(TreeCursor& c, const DevModeA& record);

    // Appends at the end of the list and makes the new node current.
    Monitor* AppendMonitor(const DisplayDeviceA& record);
    Resolution* AppendResolution(std::int32_t width, std::int32_t height);
    Mode* AppendMode(const DevModeA& record, const QString& name = QString());
    // Appends a node taken out of a list earlier (its next is dropped) to the
    // current monitor's resolutions or the current resolution's modes, and
    // makes it current.
    Resolution* AdoptResolution(std::unique_ptr<Resolution> resolution);
    Mode* AdoptMode(std::unique_ptr<Mode> mode);
    // Empties the current monitor's resolutions (the current resolution's
    // modes) and hands the chain to the caller; the cursor goes to the
    // sentinel. Detection keeps the associated nodes and adopts them back.
    std::unique_ptr<Resolution> TakeAllResolutions();
    std::unique_ptr<Mode> TakeAllModes();

    void DeleteCurrentMode();
    void DeleteCurrentResolution();
    void DeleteCurrentMonitor();
    void DeleteAllModes();
    void DeleteAllResolutions();
    void DeleteAllMonitors();

    void SetGlobal(bool global);

    // Copies from another tree (whose cursor they move).
    void CopyResolution(Tree& source, bool withNames);
    void CopyMonitor(Tree& source, bool withNames);
    void CopyTree(Tree& source, bool clearFirst, bool withNames);

    // Item texts of the current node.
    QString MonitorItemText() const;
    QString ResolutionItemText() const;
    QString ModeItemText() const;

    // Log texts of the current node.
    void LogMonitor(LogEvent& log) const; // flushes
    void LogResolution(LogEvent& log) const;
    void LogMode(LogEvent& log) const;

    Monitor* head() const { return head_.get(); }
    Monitor* tail() const { return tail_; }

private:
    std::unique_ptr<Monitor> head_; // sentinel
    Monitor* tail_ = nullptr;
};

// How many associations (Modes with a profileName) the node holds: a
// monitor's Global one, or those of all its modes.
int AssociationCount(const Resolution& resolution);
int AssociationCount(const Monitor& monitor);

// Item texts from nodes (shared by the fills and the accessors above).
QString MonitorItemText(const Monitor& monitor);
QString ResolutionItemText(const Resolution& resolution);
QString ModeItemText(const Mode& mode);

// The process-wide association tree, and the lock the loop holds over each
// association lookup and the detection commands hold while changing it.
extern Tree associationTree;
extern std::mutex treeLock;
// Set when associationTree was loaded from Tree.txt in this run or built by
// the Detect-monitors command; read by the exit handler.
extern bool treeLoaded;
