/*
 * Holds the association tree: monitors own resolutions, and resolutions own modes, each level as a
 * singly linked list with a sentinel head and a tail pointer. A TreeCursor (current monitor,
 * resolution and mode) drives every walk. The Next methods move one level and put the levels below
 * on their sentinels, the Find methods reset that level and scan it, and Append and Adopt add at
 * the tail and make the new node current. Most Tree methods act on the tree's own cursor, so
 * callers position it before deleting, copying, storing a ramp or asking for texts. A global
 * monitor drops its resolutions and keeps one globalMode outside any list.
 */
#include "tree.h"

#include "core/activitylog.h"
#include "core/textio.h"
#include "nodechain.h"

#include <cstring>

Tree associationTree;
std::mutex treeLock;
bool treeLoaded = false;

namespace {

// Compares only the first FieldLength bytes of each field, so fields of different lengths never
// match and bytes past that length are ignored.
template <std::size_t N> bool SameField(const char (&a)[N], const char (&b)[N])
{
    const std::size_t length = FieldLength(a);
    return length == FieldLength(b) && std::memcmp(a, b, length) == 0;
}

// At most N - 1 bytes are copied and the rest is zero-filled, so the target always ends in a
// terminator: a 32-byte source with no zero byte gives length 32, clamped to 31, and target[31]
// becomes 0.
template <std::size_t N> void CopyTerminated(char (&target)[N], const char (&source)[N])
{
    std::size_t length = FieldLength(source);
    if (length > N - 1)
        length = N - 1;
    std::memcpy(target, source, length);
    std::memset(target + length, 0, N - length);
}

// Signed widths print with a sign; DecimalText takes non-negative values only.
QString SignedText(std::int32_t n)
{
    // Negated as long long because -INT32_MIN does not fit in int32: -2147483648 becomes
    // 2147483648 before DecimalText prints it.
    if (n < 0)
        return QStringLiteral("-") + QString::fromLatin1(DecimalText(-static_cast<long long>(n)));
    return QString::fromLatin1(DecimalText(static_cast<unsigned long long>(n)));
}

} // namespace

// ---------------------------------------------------------------- nodes

Mode::Mode() = default;

Mode::Mode(const DevModeA& record, const QString& name)
{
    CopyDisplayMode(displayMode, record);
    profileName = name;
}

// Frees the nodes after this one in a loop; left to the unique_ptr member alone, each node would
// destroy the next recursively, one stack frame per node.
Mode::~Mode()
{
    FreeChain(next);
}

// Each Resolution gets its own sentinel mode with the tail on it, so an empty mode list is
// modesHead == modesTail (HasNoModes).
Resolution::Resolution(std::int32_t w, std::int32_t h)
    : width(w)
    , height(h)
    , modesHead(std::make_unique<Mode>())
{
    modesTail = modesHead.get();
}

Resolution::~Resolution()
{
    FreeChain(next);
}

// The monitor's resolution list starts as just its sentinel, whose own sentinel mode lets a cursor
// sit on it at every level.
Monitor::Monitor()
    : resolutionsHead(std::make_unique<Resolution>())
{
    resolutionsTail = resolutionsHead.get();
}

// Delegates first so the sentinels exist before the device record is copied in.
Monitor::Monitor(const DisplayDeviceA& record)
    : Monitor()
{
    CopyDisplayDevice(displayDevice, record);
}

Monitor::~Monitor()
{
    FreeChain(next);
}

// ---------------------------------------------------------------- value helpers

bool SameMonitor(const DisplayDeviceA& a, const DisplayDeviceA& b)
{
    // Identity rests on DeviceID, DeviceKey and DeviceString; DeviceName and StateFlags are not
    // compared, so a monitor whose adapter name or state flags changed is still the same monitor.
    return SameField(a.DeviceID, b.DeviceID) && SameField(a.DeviceKey, b.DeviceKey)
        && SameField(a.DeviceString, b.DeviceString);
}

bool SameMode(const DevModeA& a, const DevModeA& b)
{
    // Two modes match on depth, size, flags and refresh alone; the other DEVMODE fields may
    // differ.
    return a.dmBitsPerPel == b.dmBitsPerPel && a.dmPelsWidth == b.dmPelsWidth && a.dmPelsHeight == b.dmPelsHeight
        && a.dmDisplayFlags == b.dmDisplayFlags && a.dmDisplayFrequency == b.dmDisplayFrequency;
}

void CopyDisplayDevice(DisplayDeviceA& target, const DisplayDeviceA& source)
{
    CopyTerminated(target.DeviceID, source.DeviceID);
    CopyTerminated(target.DeviceKey, source.DeviceKey);
    CopyTerminated(target.DeviceName, source.DeviceName);
    CopyTerminated(target.DeviceString, source.DeviceString);
    target.StateFlags = source.StateFlags;
}

void CopyDisplayMode(DevModeA& target, const DevModeA& source)
{
    target.dmSpecVersion = source.dmSpecVersion;
    target.dmDriverVersion = source.dmDriverVersion;
    target.dmDriverExtra = source.dmDriverExtra;
    target.dmFields = source.dmFields;
    // dmUnion is copied as raw bytes, so whichever of its members the record uses carries over.
    std::memcpy(target.dmUnion, source.dmUnion, sizeof target.dmUnion);
    target.dmColor = source.dmColor;
    target.dmDuplex = source.dmDuplex;
    target.dmYResolution = source.dmYResolution;
    target.dmTTOption = source.dmTTOption;
    target.dmCollate = source.dmCollate;
    target.dmLogPixels = source.dmLogPixels;
    target.dmBitsPerPel = source.dmBitsPerPel;
    target.dmPelsWidth = source.dmPelsWidth;
    target.dmPelsHeight = source.dmPelsHeight;
    target.dmDisplayFlags = source.dmDisplayFlags;
    target.dmDisplayFrequency = source.dmDisplayFrequency;
    target.dmICMMethod = source.dmICMMethod;
    target.dmICMIntent = source.dmICMIntent;
    target.dmMediaType = source.dmMediaType;
    target.dmDitherType = source.dmDitherType;
    target.dmReserved1 = source.dmReserved1;
    target.dmReserved2 = source.dmReserved2;
    target.dmPanningWidth = source.dmPanningWidth;
    target.dmPanningHeight = source.dmPanningHeight;
}

// ---------------------------------------------------------------- tree

Tree::Tree()
    : head_(std::make_unique<Monitor>())
{
    // tail_ == head_ marks a tree without monitors (HasNoMonitors).
    tail_ = head_.get();
    // The cursor starts on the sentinel monitor, its sentinel resolution and that one's sentinel
    // mode.
    ResetCursor();
}

Tree::~Tree() = default;

void Tree::ResetCursor(TreeCursor& c) const
{
    c.currentMonitor = head_.get();
    c.currentResolution = c.currentMonitor->resolutionsHead.get();
    c.currentMode = c.currentResolution->modesHead.get();
}

bool Tree::NextMonitor(TreeCursor& c)
{
    // On false the cursor stays where it was, so a while loop over NextMonitor ends with c on the
    // last monitor.
    if (!c.currentMonitor || !c.currentMonitor->next)
        return false;
    c.currentMonitor = c.currentMonitor->next.get();
    // Entering another monitor puts its resolution and mode sentinels under the cursor, so the
    // next NextResolution yields its first resolution.
    ResetResolutionCursor(c);
    return true;
}

bool Tree::NextResolution(TreeCursor& c)
{
    if (!c.currentResolution || !c.currentResolution->next)
        return false;
    c.currentResolution = c.currentResolution->next.get();
    ResetModeCursor(c);
    return true;
}

bool Tree::NextMode(TreeCursor& c)
{
    if (!c.currentMode || !c.currentMode->next)
        return false;
    c.currentMode = c.currentMode->next.get();
    return true;
}

void Tree::ResetResolutionCursor(TreeCursor& c)
{
    c.currentResolution = c.currentMonitor->resolutionsHead.get();
    c.currentMode = c.currentResolution->modesHead.get();
}

void Tree::ResetModeCursor(TreeCursor& c)
{
    c.currentMode = c.currentResolution->modesHead.get();
}

bool Tree::HasNoMonitors() const
{
    return head_.get() == tail_;
}

bool Tree::HasNoResolutions() const
{
    // Tests the monitor under the tree's own cursor, not under a TreeCursor passed in; HasNoModes
    // does the same.
    const Monitor* monitor = cursor.currentMonitor;
    return monitor->resolutionsHead.get() == monitor->resolutionsTail;
}

bool Tree::HasNoModes() const
{
    const Resolution* resolution = cursor.currentResolution;
    return resolution->modesHead.get() == resolution->modesTail;
}

DisplayDeviceA Tree::CurrentDisplayDevice() const
{
    return cursor.currentMonitor->displayDevice;
}

DevModeA Tree::CurrentDisplayMode() const
{
    return cursor.currentMode->displayMode;
}

void Tree::CurrentSize(std::int32_t& width, std::int32_t& height) const
{
    width = cursor.currentResolution->width;
    height = cursor.currentResolution->height;
}

GammaRamp& Tree::CurrentRamp()
{
    // The reference points into the current Mode and stays valid only until that Mode is deleted.
    return cursor.currentMode->ramp;
}

void Tree::StoreCurrentRamp(const GammaRamp& ramp)
{
    cursor.currentMode->ramp = ramp;
    // Marks the ramp as read from a file; Load clears this flag instead for names that are no
    // profile file.
    cursor.currentMode->hasFileRamp = true;
}

// ---------------------------------------------------------------- searches

Monitor* Tree::FindMonitor(TreeCursor& c, const DisplayDeviceA& record) const
{
    // On a miss the cursor is left on the last monitor (or the sentinel) rather than restored; on
    // a hit the lower levels sit on the found monitor's sentinels.
    ResetCursor(c);
    while (NextMonitor(c)) {
        if (SameMonitor(c.currentMonitor->displayDevice, record))
            return c.currentMonitor;
    }
    return nullptr;
}

Resolution* Tree::FindResolution(TreeCursor& c, std::int32_t width, std::int32_t height)
{
    // Searches only the resolutions of c's current monitor.
    ResetResolutionCursor(c);
    while (NextResolution(c)) {
        if (c.currentResolution->width == width && c.currentResolution->height == height)
            return c.currentResolution;
    }
    return nullptr;
}

Mode* Tree::FindMode(TreeCursor& c, const DevModeA& record)
{
    ResetModeCursor(c);
    while (NextMode(c)) {
        if (SameMode(c.currentMode->displayMode, record))
            return c.currentMode;
    }
    return nullptr;
}

// ---------------------------------------------------------------- appending

Monitor* Tree::AppendMonitor(const DisplayDeviceA& record)
{
    // The new monitor becomes current with its sentinels under the cursor, so the AppendResolution
    // and AppendMode calls that follow fill it.
    cursor.currentMonitor = AppendNode(tail_, std::make_unique<Monitor>(record));
    ResetResolutionCursor();
    return tail_;
}

Resolution* Tree::AppendResolution(std::int32_t width, std::int32_t height)
{
    return AdoptResolution(std::make_unique<Resolution>(width, height));
}

Mode* Tree::AppendMode(const DevModeA& record, const QString& name)
{
    return AdoptMode(std::make_unique<Mode>(record, name));
}

Resolution* Tree::AdoptResolution(std::unique_ptr<Resolution> resolution)
{
    // Appends under the current monitor and makes the new resolution current, so the AppendMode
    // calls that follow land in it.
    cursor.currentResolution = AppendNode(cursor.currentMonitor->resolutionsTail, std::move(resolution));
    ResetModeCursor();
    return cursor.currentResolution;
}

Mode* Tree::AdoptMode(std::unique_ptr<Mode> mode)
{
    cursor.currentMode = AppendNode(cursor.currentResolution->modesTail, std::move(mode));
    return cursor.currentMode;
}

std::unique_ptr<Resolution> Tree::TakeAllResolutions()
{
    Monitor* monitor = cursor.currentMonitor;
    // Leaves the monitor with only its sentinel; the caller owns the returned chain, and the
    // cursor moves to the sentinel so it never points into nodes now outside the list.
    std::unique_ptr<Resolution> chain = TakeAll(monitor->resolutionsHead.get(), monitor->resolutionsTail);
    ResetResolutionCursor();
    return chain;
}

std::unique_ptr<Mode> Tree::TakeAllModes()
{
    Resolution* resolution = cursor.currentResolution;
    std::unique_ptr<Mode> chain = TakeAll(resolution->modesHead.get(), resolution->modesTail);
    ResetModeCursor();
    return chain;
}

// ---------------------------------------------------------------- deleting

// Sentinels and a monitor's globalMode are not list members: deleting them is
// a no-op, as there is nothing to unlink.

void Tree::DeleteCurrentMode()
{
    Resolution* resolution = cursor.currentResolution;
    // Unlink returns the node before the deleted one, so the cursor steps back to it (the sentinel
    // when the first mode goes), and a NextMode loop continues with the node that followed.
    if (Mode* previous = Unlink(resolution->modesHead.get(), resolution->modesTail, cursor.currentMode))
        cursor.currentMode = previous;
}

void Tree::DeleteCurrentResolution()
{
    Monitor* monitor = cursor.currentMonitor;
    if (Resolution* previous
        = Unlink(monitor->resolutionsHead.get(), monitor->resolutionsTail, cursor.currentResolution)) {
        cursor.currentResolution = previous;
        // The previous resolution's own modes are put under the cursor, not those of the freed
        // one.
        ResetModeCursor();
    }
}

void Tree::DeleteCurrentMonitor()
{
    if (Monitor* previous = Unlink(head_.get(), tail_, cursor.currentMonitor)) {
        cursor.currentMonitor = previous;
        ResetResolutionCursor();
    }
}

void Tree::DeleteAllModes()
{
    std::unique_ptr<Mode> modes = TakeAllModes();
    FreeChain(modes);
}

void Tree::DeleteAllResolutions()
{
    std::unique_ptr<Resolution> resolutions = TakeAllResolutions();
    FreeChain(resolutions);
}

void Tree::DeleteAllMonitors()
{
    std::unique_ptr<Monitor> monitors = TakeAll(head_.get(), tail_);
    FreeChain(monitors);
    // Needed because the cursor may still point into the monitors just freed.
    ResetCursor();
}

// ---------------------------------------------------------------- association mode

void Tree::SetGlobal(bool global)
{
    Monitor* monitor = cursor.currentMonitor;
    if (global) {
        monitor->isGlobal = true;
        DeleteAllResolutions();
        // Replaces any earlier globalMode, and with it its association, by an empty Mode that
        // becomes current.
        monitor->globalMode = std::make_unique<Mode>();
        cursor.currentMode = monitor->globalMode.get();
    } else {
        monitor->isGlobal = false;
        monitor->globalMode.reset();
        // Assigning a new sentinel destroys the old one together with any chain after it, so this
        // branch also drops a per-mode monitor's resolutions.
        monitor->resolutionsHead = std::make_unique<Resolution>();
        monitor->resolutionsTail = monitor->resolutionsHead.get();
        ResetResolutionCursor();
    }
}

// ---------------------------------------------------------------- copies

void Tree::CopyResolution(Tree& source, bool withNames)
{
    // Adds to this tree's current monitor and walks source's modes with source's own cursor,
    // moving that cursor; without withNames every copied mode has an empty name.
    AppendResolution(source.cursor.currentResolution->width, source.cursor.currentResolution->height);
    source.ResetModeCursor();
    while (source.NextMode()) {
        const Mode* mode = source.cursor.currentMode;
        AppendMode(mode->displayMode, withNames ? mode->profileName : QString());
    }
}

void Tree::CopyMonitor(Tree& source, bool withNames)
{
    Monitor* from = source.cursor.currentMonitor;
    // AppendMonitor copies only displayDevice, so OutputDevice is copied on its own.
    Monitor* to = AppendMonitor(from->displayDevice);
    CopyTerminated(to->OutputDevice, from->OutputDevice);
    // The copy takes the source's association mode; for a per-mode source the fresh monitor gets a
    // new sentinel before the resolutions are copied in.
    SetGlobal(from->isGlobal);
    source.ResetResolutionCursor();
    while (source.NextResolution())
        CopyResolution(source, withNames);
}

void Tree::CopyTree(Tree& source, bool clearFirst, bool withNames)
{
    // Without clearFirst, the source's monitors are appended after the existing ones, with no
    // check for duplicates.
    if (clearFirst)
        DeleteAllMonitors();
    source.ResetCursor();
    while (source.NextMonitor())
        CopyMonitor(source, withNames);
}

// ---------------------------------------------------------------- association counts

int AssociationCount(const Resolution& resolution)
{
    int count = 0;
    // Counts the modes with a name: names "", "a.icm" and "b.icm" give 2.
    for (const Mode* mode = resolution.modesHead->next.get(); mode; mode = mode->next.get())
        count += mode->profileName.isEmpty() ? 0 : 1;
    return count;
}

int AssociationCount(const Monitor& monitor)
{
    if (monitor.isGlobal)
        return monitor.globalMode && !monitor.globalMode->profileName.isEmpty() ? 1 : 0;
    int count = 0;
    for (const Resolution* r = monitor.resolutionsHead->next.get(); r; r = r->next.get())
        count += AssociationCount(*r);
    return count;
}

// ---------------------------------------------------------------- item texts

QString MonitorItemText(const Monitor& monitor)
{
    const DisplayDeviceA& device = monitor.displayDevice;
    const QByteArray id = FieldBytes(device.DeviceID);
    QByteArray model;
    // The model is the text between the first and second backslash of DeviceID: "A\B\C" gives "B",
    // "A\B" gives "B", and an ID without a backslash gives an empty model.
    const qsizetype first = id.indexOf('\\');
    if (first >= 0) {
        const qsizetype second = id.indexOf('\\', first + 1);
        model = second >= 0 ? id.mid(first + 1, second - first - 1) : id.mid(first + 1);
    }
    return QString::fromLocal8Bit(model) + QStringLiteral(" - ")
        + QString::fromLocal8Bit(FieldBytes(device.DeviceString)) + QLatin1Char('\n')
        + QString::fromLocal8Bit(FieldBytes(monitor.OutputDevice)) + QLatin1Char('\n');
}

QString ResolutionItemText(const Resolution& resolution)
{
    // A width of -1 and a height of 1080 give "-1x1080".
    return SignedText(resolution.width) + QLatin1Char('x') + SignedText(resolution.height);
}

QString ModeItemText(const Mode& mode)
{
    const DevModeA& m = mode.displayMode;
    // Reads as "1920x1080x32 @ 60Hz".
    return QString::fromLatin1(DecimalText(m.dmPelsWidth) + "x" + DecimalText(m.dmPelsHeight) + "x"
                               + DecimalText(m.dmBitsPerPel) + " @ " + DecimalText(m.dmDisplayFrequency) + "Hz");
}

QString Tree::MonitorItemText() const
{
    return ::MonitorItemText(*cursor.currentMonitor);
}

QString Tree::ResolutionItemText() const
{
    return ::ResolutionItemText(*cursor.currentResolution);
}

QString Tree::ModeItemText() const
{
    return ::ModeItemText(*cursor.currentMode);
}

// ---------------------------------------------------------------- log texts

void Tree::LogMonitor(LogEvent& log) const
{
    const Monitor* monitor = cursor.currentMonitor;
    const DisplayDeviceA& device = monitor->displayDevice;
    log << "DeviceID = " << FieldBytes(device.DeviceID) << "\n";
    log << "DeviceKey = " << FieldBytes(device.DeviceKey) << "\n";
    log << "DeviceString = " << FieldBytes(device.DeviceString) << "\n";
    log << "OutputDevice = " << FieldBytes(monitor->OutputDevice) << "\n";
    // Only this one of the three log methods flushes; the lines of LogResolution and LogMode stay
    // in the event until the caller flushes it.
    log << Flush;
}

void Tree::LogResolution(LogEvent& log) const
{
    const Resolution* resolution = cursor.currentResolution;
    log << static_cast<int>(resolution->width) << "x" << static_cast<int>(resolution->height) << "\n";
}

void Tree::LogMode(LogEvent& log) const
{
    const DevModeA& m = cursor.currentMode->displayMode;
    log << "Bits Per Pixel: " << static_cast<unsigned>(m.dmBitsPerPel) << "\n";
    log << "Display Flags: " << static_cast<unsigned>(m.dmDisplayFlags) << "\n";
    log << "Display Frequency: " << static_cast<unsigned>(m.dmDisplayFrequency) << "\n";
}
