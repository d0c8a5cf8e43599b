/*
 * Test helpers for a Wayland test compositor. TestCompositor reads an output's current gamma table
 * from the compositor's "<output>.table" state file. SilentSocket opens a Unix socket that queues
 * a connection but never answers it. GammaClient is a separate Wayland client: its constructor
 * binds every version-4 output and the wlr gamma-control manager over two roundtrips, Load takes a
 * control and uploads a resampled table through a memfd, and the destructor drops every control
 * before disconnecting. CompositorTable and LinearTable build the tables a test expects to read
 * back.
 */
#include "wltest.h"

#include "display/resample.h"

#include "wlr-gamma-control-unstable-v1-client-protocol.h"
#include <wayland-client.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>

TestCompositor::TestCompositor(const QStringList& outputs)
    : CompositorProcess(QStringLiteral(RK_WLCOMPOSITOR), outputs)
{ }

std::vector<std::uint16_t> TestCompositor::Table(const QByteArray& output) const
{
    const QByteArray bytes = StateFile(QString::fromLatin1(output) + QStringLiteral(".table"));
    // The raw bytes are uint16 entries in native byte order, so the count is half the byte size,
    // and an odd trailing byte is dropped. For example, 1536 bytes give 768 entries, which is
    // three channels of 256. An empty or missing file gives an empty table.
    std::vector<std::uint16_t> table(static_cast<std::size_t>(bytes.size()) / 2);
    std::memcpy(table.data(), bytes.constData(), table.size() * 2);
    return table;
}

// ------------------------------------------------------------ SilentSocket

SilentSocket::SilentSocket()
{
    const std::string path = dir_.filePath(QStringLiteral("silent")).toStdString();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so the path must be shorter than the
    // array. On failure here, fd_ stays -1 and name_ stays empty.
    if (!dir_.isValid() || path.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A queue of none: the kernel still takes one connection in.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 0) != 0)
        return;
    // Set only after socket, bind and listen all succeed, so an empty Name() reports any failed
    // step. A socket left open by a failed bind is still closed by the destructor.
    name_ = path;
}

SilentSocket::~SilentSocket()
{
    if (fd_ >= 0)
        close(fd_);
}

// ------------------------------------------------------------ GammaClient

struct GammaClient::State
{
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zwlr_gamma_control_manager_v1* manager = nullptr;
    // Keyed by the name event's text, which only version-4 outputs send. A repeated name
    // overwrites the earlier entry.
    std::map<std::string, wl_output*> outputs;
    // Every bound output, named or not, so that the destructor can release each one.
    std::vector<wl_output*> bound;
    // Every control Load created, refused ones included, so that each is destroyed in the
    // destructor.
    std::vector<zwlr_gamma_control_v1*> controls;
    // Written by controlListener during a roundtrip. Load clears both before each request, so a
    // value left over from an earlier control never counts.
    std::uint32_t size = 0;
    bool failed = false;
};

namespace {

void Global(void* data, wl_registry* registry, std::uint32_t global, const char* interface, std::uint32_t version)
{
    auto* s = static_cast<GammaClient::State*>(data);
    // Outputs below version 4 are skipped entirely, so Load never finds them by name.
    if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 4) {
        // One static listener is shared by every output. Its entries follow wl_output_listener's
        // order (geometry, mode, done, scale, name, description), and only the fifth entry records
        // anything, into the State passed as data.
        static const wl_output_listener listener = {
            [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
               const char*, std::int32_t) {},
            [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
            [](void*, wl_output*) {},
            [](void*, wl_output*, std::int32_t) {},
            [](void* data, wl_output* output, const char* name) {
                auto* s = static_cast<GammaClient::State*>(data);
                s->outputs[name] = output;
            },
            [](void*, wl_output*, const char*) {},
        };
        auto* output = static_cast<wl_output*>(wl_registry_bind(registry, global, &wl_output_interface, 4));
        wl_output_add_listener(output, &listener, s);
        s->bound.push_back(output);
    } else if (std::strcmp(interface, zwlr_gamma_control_manager_v1_interface.name) == 0) {
        // If the manager is announced more than once, the last global bound is the one kept.
        s->manager = static_cast<zwlr_gamma_control_manager_v1*>(
            wl_registry_bind(registry, global, &zwlr_gamma_control_manager_v1_interface, 1));
    }
}

void GlobalRemove(void*, wl_registry*, std::uint32_t) { }

const wl_registry_listener registryListener = { Global, GlobalRemove };

const zwlr_gamma_control_v1_listener controlListener = {
    [](void* data, zwlr_gamma_control_v1*, std::uint32_t size) { static_cast<GammaClient::State*>(data)->size = size; },
    [](void* data, zwlr_gamma_control_v1*) { static_cast<GammaClient::State*>(data)->failed = true; },
};

} // namespace

GammaClient::GammaClient(const std::string& socket)
    : s_(std::make_unique<State>())
{
    s_->display = wl_display_connect(socket.c_str());
    // With no display, Load returns false and the destructor does nothing.
    if (!s_->display)
        return;
    s_->registry = wl_display_get_registry(s_->display);
    wl_registry_add_listener(s_->registry, &registryListener, s_.get());
    // The first roundtrip delivers the globals, so Global binds them. The second delivers the
    // events of the newly bound outputs, including their names, so the outputs map is filled when
    // the constructor returns.
    wl_display_roundtrip(s_->display);
    wl_display_roundtrip(s_->display);
}

// Lets go of every control and waits until the compositor has restored the
// tables, so that a test reads them afterwards without a race.
GammaClient::~GammaClient()
{
    if (!s_->display)
        return;
    for (zwlr_gamma_control_v1* control : s_->controls)
        zwlr_gamma_control_v1_destroy(control);
    wl_display_roundtrip(s_->display);
    for (wl_output* output : s_->bound)
        wl_output_release(output);
    if (s_->manager)
        zwlr_gamma_control_manager_v1_destroy(s_->manager);
    wl_registry_destroy(s_->registry);
    wl_display_disconnect(s_->display);
}

bool GammaClient::Load(const QByteArray& output, const std::vector<std::uint16_t>& table256)
{
    auto found = s_->outputs.find(output.toStdString());
    // table256 must be red, green and blue with 256 entries each (3 × 256 = 768), and the output
    // must have announced its name.
    if (!s_->display || !s_->manager || found == s_->outputs.end() || table256.size() != 768)
        return false;
    s_->size = 0;
    s_->failed = false;
    zwlr_gamma_control_v1* control = zwlr_gamma_control_manager_v1_get_gamma_control(s_->manager, found->second);
    // Kept even if the compositor then refuses it, so the destructor still destroys it.
    s_->controls.push_back(control);
    zwlr_gamma_control_v1_add_listener(control, &controlListener, s_.get());
    wl_display_roundtrip(s_->display);
    // A size of 0 after the roundtrip means no gamma_size event arrived.
    if (s_->failed || s_->size == 0)
        return false;
    // Channel ch starts at ch × size. For example, with size 1024 the buffer holds 3072 entries,
    // and each 256-entry channel is stretched to 1024.
    std::vector<std::uint16_t> table(3 * s_->size);
    for (int ch = 0; ch < 3; ++ch)
        ResampleChannel(table256.data() + 256 * ch, 256, table.data() + s_->size * ch, s_->size);
    const int fd = memfd_create("rk-test-gamma", MFD_CLOEXEC);
    const ssize_t bytes = static_cast<ssize_t>(table.size() * 2);
    // A short write counts as failure, and the memfd is closed before returning.
    if (fd < 0 || write(fd, table.data(), table.size() * 2) != bytes) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    zwlr_gamma_control_v1_set_gamma(control, fd);
    close(fd);
    // Waits for the compositor to handle set_gamma, so a refusal sets failed before the result is
    // read.
    wl_display_roundtrip(s_->display);
    return !s_->failed;
}

std::vector<std::uint16_t> CompositorTable(const GammaRamp& ramp, std::size_t size)
{
    // Same layout and resampling as Load's upload, so a test can compare it with Table's result.
    std::vector<std::uint16_t> table(3 * size);
    for (int ch = 0; ch < 3; ++ch)
        ResampleChannel(ramp[ch].data(), 256, table.data() + size * ch, size);
    return table;
}

std::vector<std::uint16_t> LinearTable(std::size_t size)
{
    std::vector<std::uint16_t> table(3 * size);
    for (std::size_t ch = 0; ch < 3; ++ch)
        for (std::size_t i = 0; i < size; ++i)
            table[ch * size + i] = static_cast<std::uint16_t>(i * 65535 / (size - 1));
    return table;
}
