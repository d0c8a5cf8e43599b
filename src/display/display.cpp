/*
 * Keeps one display backend for the whole process and sends device contexts and gamma ramp calls
 * to it. The backend is made from the platform's own choice on first use, or put in place by
 * SetActiveDisplay. ActiveDisplay reads an atomic pointer and takes the mutex only while no
 * backend is installed yet; the mutex also guards the unique_ptr that owns the backend. The data
 * folder sits behind its own mutex, and the exit deadline is an atomic tick count, so any thread
 * may ask for either.
 */
#include "display.h"

#if defined(_WIN32)
#include "display/win32/win32display.h"
#else
#include "display/choosebackend.h"
#endif

#include <atomic>
#include <mutex>

namespace {

// Guards currentDisplay; currentDisplayPointer mirrors it so that callers after the first need no
// lock.
std::mutex displayMutex;
std::unique_ptr<DisplayInterface> currentDisplay;
// Stored with release after the unique_ptr holds the backend, so an acquire load sees a fully
// built object.
std::atomic<DisplayInterface*> currentDisplayPointer { nullptr };

std::mutex dataFolderMutex;
std::string dataFolder;

// steady_clock's count at the exit's deadline; 0 for none.
std::atomic<std::chrono::steady_clock::rep> exitDeadline { 0 };

std::unique_ptr<DisplayInterface> MakePlatformDisplay()
{
#if defined(_WIN32)
    return std::make_unique<Win32Display>();
#else
    return MakeChosenDisplay(); // $WAYLAND_DISPLAY or $DISPLAY
#endif
}

} // namespace

DisplayInterface& ActiveDisplay()
{
    // Fast path: once a backend is installed, no lock is taken.
    if (DisplayInterface* display = currentDisplayPointer.load(std::memory_order_acquire))
        return *display;
    std::lock_guard<std::mutex> lock(displayMutex);
    // Checked again under the lock: a thread that waited here finds the backend the other thread
    // made and does not make a second one.
    if (!currentDisplay) {
        currentDisplay = MakePlatformDisplay();
        currentDisplayPointer.store(currentDisplay.get(), std::memory_order_release);
    }
    return *currentDisplay;
}

std::unique_ptr<DisplayInterface> SetActiveDisplay(std::unique_ptr<DisplayInterface> display)
{
    std::lock_guard<std::mutex> lock(displayMutex);
    // The old backend goes back to the caller rather than being destroyed here, so its lifetime is
    // the caller's.
    std::unique_ptr<DisplayInterface> old = std::move(currentDisplay);
    currentDisplay = std::move(display);
    currentDisplayPointer.store(currentDisplay.get(), std::memory_order_release);
    return old;
}

void SetDisplayDataFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(dataFolderMutex);
    dataFolder = folder;
}

std::string DisplayDataFolder()
{
    std::lock_guard<std::mutex> lock(dataFolderMutex);
    return dataFolder;
}

std::string PlaceText(const ProfilePlace& place)
{
    return place.name + " of " + (place.adapter.empty() ? std::string("the root window") : place.adapter);
}

ProfileFingerprint FingerprintOf(std::string_view bytes)
{
    // 64-bit FNV-1a: start from the offset basis, then for each byte xor it in and multiply by the
    // prime; the size is kept beside the hash.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        // Cast to unsigned char so that bytes above 0x7F add only their low eight bits and are not
        // sign-extended.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return ProfileFingerprint { bytes.size(), hash };
}

ScopedDeviceContext CreateDeviceContext(const char* deviceName)
{
    DisplayInterface& display = ActiveDisplay();
    // The context keeps the backend that made it, so its release goes to that backend even if
    // SetActiveDisplay replaces it later.
    return ScopedDeviceContext(&display, display.CreateContext(deviceName));
}

bool SetDeviceRamp(DeviceContextHandle hdc, const GammaRamp& ramp)
{
    DeviceRampBlock block;
    RampToDeviceLayout(block, ramp);
    return ActiveDisplay().SetGammaRamp(hdc, block);
}

bool ReadDeviceRamp(DeviceContextHandle hdc, GammaRamp& dst)
{
    DeviceRampBlock block;
    const bool ok = ActiveDisplay().GetGammaRamp(hdc, block);
    if (!ok) {
        // Alternating full and zero: no monotone ramp looks like this, so the
        // comparison that follows fails whatever the target is.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = (i % 2 == 0) ? 0xFFFF : 0x0000;
    }
    // dst is filled on success and failure alike.
    RampFromDeviceLayout(dst, block);
    return ok;
}

bool ApplyRamp(DeviceContextHandle hdc, const GammaRamp& target)
{
    const bool set = SetDeviceRamp(hdc, target);
    GammaRamp readBackRamp;
    // The read is still asked for where it cannot work: the backend says
    // once in the log why no load is verified.
    if (!ReadDeviceRamp(hdc, readBackRamp))
        return set && !ActiveDisplay().CanReadGamma();
    // A read that worked decides alone: the set's own result is not consulted.
    return RampsEqual(readBackRamp, target);
}

void StartExitDeadline(std::chrono::milliseconds budget)
{
    const auto deadline = std::chrono::steady_clock::now() + budget;
    // Kept as a tick count so that it fits in std::atomic; 0 stands for no exit.
    exitDeadline.store(deadline.time_since_epoch().count());
}

std::chrono::steady_clock::time_point ExitDeadline()
{
    // With 0 stored this gives the clock's epoch, which Send compares against a
    // default-constructed time_point to mean "no exit".
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(exitDeadline.load()));
}

void ClearExitDeadline()
{
    exitDeadline.store(0);
}
