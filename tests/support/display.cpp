/*
 * Runs the helper processes of graphical tests, an Xvfb server, a D-Bus session bus and ordinary
 * child programs, and reads the server's screen back as pixels. The server and the bus start
 * through spawn_reporting, which waits for the line that gives the display number or the address.
 * Screen reads go to the framebuffer file in the server's folder: read_layout parses its header,
 * and decode turns stored bytes into colours. The objects own their processes, so destroying one
 * ends its process, and for the display also removes the folder.
 */
#include "tests/support/display.hpp"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace mirrowlane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads errno, so it must run before another call can change it.
Error system_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// The pointers borrow from `texts`, which must outlive the result and stay unchanged. The null at
// the end marks where argv and envp stop.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// The XWD file Xvfb keeps its screen in: a header of big-endian 32-bit fields, a colour map and
// the pixels in the server's byte order.
struct XwdLayout {
    int width = 0;
    int height = 0;
    // Rows are stepped by this, not by width times pixel size, since a row may end in padding.
    std::uint32_t bytes_per_line = 0;
    std::uint32_t bytes_per_pixel = 0;
    bool lsb_first = true;
    std::uint32_t masks[3] = {};
    std::size_t data_offset = 0;
};

Result<XwdLayout> read_layout(int fd) {
    std::array<unsigned char, 100> header{};
    if (::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        return Error("the screen file has no XWD header yet");
    // Counts in 32-bit fields, not bytes: the 100 bytes read hold fields 0 to 24.
    auto field = [&](int index) {
        const unsigned char* p = header.data() + index * 4;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
               std::uint32_t{p[3]};
    };
    if (field(1) != 7) return Error("the screen file is not XWD version 7");
    XwdLayout layout;
    layout.width = static_cast<int>(field(4));
    layout.height = static_cast<int>(field(5));
    layout.lsb_first = field(7) == 0;
    layout.bytes_per_pixel = field(11) / 8;
    layout.bytes_per_line = field(12);
    layout.masks[0] = field(14);
    layout.masks[1] = field(15);
    layout.masks[2] = field(16);
    // The pixels follow the header, whose size is field 0, and the colour map of 12 bytes an
    // entry. A header of 160 bytes and 256 entries give 160 + 256 * 12 = 3232.
    layout.data_offset = std::size_t{field(0)} + std::size_t{field(19)} * 12;
    if (layout.bytes_per_pixel != 4 && layout.bytes_per_pixel != 3)
        return Error("the screen is not 24 or 32 bits a pixel");
    return layout;
}

// Joins the bytes into one number in the server's order, then cuts each channel out by its mask.
// Least significant byte first, 33 22 11 00 (hex) becomes 0x00112233, and a red mask of 0xff0000
// gives 0x11.
Pixel decode(const XwdLayout& layout, const unsigned char* bytes) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < layout.bytes_per_pixel; ++i) {
        const std::uint32_t byte = bytes[i];
        if (layout.lsb_first) value |= byte << (8 * i);
        else value = (value << 8) | byte;
    }
    auto channel = [&](std::uint32_t mask) {
        // An empty mask has 32 trailing zeros, and shifting a 32-bit value that far is undefined.
        if (mask == 0) return std::uint8_t{0};
        return static_cast<std::uint8_t>((value & mask) >> std::countr_zero(mask));
    };
    return {channel(layout.masks[0]), channel(layout.masks[1]), channel(layout.masks[2])};
}

// Owns one descriptor for a scope; copying is deleted because two owners would close the same
// number twice. A failed open leaves -1, which callers check through get() while errno still tells
// why.
class FileHandle {
public:
    explicit FileHandle(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Returns the first executable match in PATH order, or nothing. Empty and relative folders are
// skipped, so the result does not depend on the current directory.
std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path folder(std::string(rest.substr(0, colon)));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (folder.empty() || folder.is_relative()) continue;
        fs::path candidate = folder / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

Result<void> write_png(const Screen& screen, const fs::path& path, int width, int height) {
    // A size of zero, below zero or beyond the screen means the full extent; a smaller one keeps
    // the top left corner.
    if (width <= 0 || width > screen.width) width = screen.width;
    if (height <= 0 || height > screen.height) height = screen.height;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return system_error("cannot write " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by jumping back here with a nonzero value, so this branch also
    // cleans up after failures in the png calls below.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return Error("cannot encode " + path.string());
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Pixel p = screen.at(x, y);
            row[static_cast<std::size_t>(x) * 3] = p.r;
            row[static_cast<std::size_t>(x) * 3 + 1] = p.g;
            row[static_cast<std::size_t>(x) * 3 + 2] = p.b;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only now, so a full disk can first show as a failed close.
    if (std::fclose(file) != 0) return system_error("cannot write " + path.string());
    return {};
}

// Starts `args` in a process group of its own with fd 3 a pipe, and reads the first line the
// program writes there (its display number, its bus address) once it is ready.
Result<std::string> spawn_reporting(const std::vector<std::string>& args, const fs::path& log, pid_t& pid) {
    int fds[2];
    // Close-on-exec keeps the pipe's own two descriptors out of the program; the copy made as fd 3
    // stays open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return system_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Comes before descriptors 0 to 2 are replaced, since the pipe's write end could itself be one
    // of them.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log_path = log.string();
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    auto argv = c_strings(args);
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        pid = -1;
        // posix_spawn returns its error number instead of setting errno, where system_error looks
        // for it.
        errno = spawned;
        return system_error("cannot start " + args.front());
    }
    std::string line;
    pollfd ready{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 100 ms brings the loop back to its deadline even when the program
        // stays silent.
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // End of file: the program exited or closed fd 3 before finishing a line. It can show up
        // here only because the parent has closed its own write end.
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The program may still be running here. `pid` stays set, so the caller's object ends it when
    // it is destroyed.
    if (line.find('\n') == std::string::npos) return Error(args.front() + " did not report that it is ready");
    line.resize(line.find('\n'));
    return line;
}

void end_process(pid_t pid) {
    // Guards kill as well: 0 would signal the caller's own process group, and -1 every process it
    // may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::start(int width, int height) {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) return Error("Xvfb is not installed");
    // Made before the folder and the server, so that each early return below runs the destructor,
    // which clears up whatever exists by then.
    std::unique_ptr<VirtualDisplay> display(new VirtualDisplay());
    std::string pattern = (fs::temp_directory_path() / "mirrowlane-xvfb-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path. folder_ is set
    // only on success, which keeps the destructor from removing a folder that was not made.
    if (!::mkdtemp(pattern.data())) return system_error("cannot make a folder for Xvfb");
    display->folder_ = pattern;
    // The server writes its display number to fd 3 once it accepts connections.
    const std::vector<std::string> args{xvfb->string(),
                                        "-displayfd",
                                        "3",
                                        "-screen",
                                        "0",
                                        std::to_string(width) + "x" + std::to_string(height) + "x24",
                                        "-fbdir",
                                        display->folder_.string(),
                                        "-nolisten",
                                        "tcp",
                                        "-noreset"};
    const std::string number = TRY(spawn_reporting(args, display->folder_ / "xvfb.log", display->pid_));
    display->name_ = ":" + number;
    return display;
}

VirtualDisplay::~VirtualDisplay() {
    // The server goes first, as its screen file and log are in the folder removed next.
    end_process(pid_);
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

Result<Screen> VirtualDisplay::screen() const {
    FileHandle file(folder_ / "Xvfb_screen0");
    if (file.get() < 0) return system_error("cannot read the screen");
    const XwdLayout layout = TRY(read_layout(file.get()));
    // Takes in whole rows with their padding; the loop below picks out only the visible pixels,
    // row by row from the top.
    std::vector<unsigned char> data(static_cast<std::size_t>(layout.bytes_per_line) *
                                    static_cast<std::size_t>(layout.height));
    if (::pread(file.get(), data.data(), data.size(), static_cast<off_t>(layout.data_offset)) !=
        static_cast<ssize_t>(data.size()))
        return system_error("cannot read the screen");
    Screen screen{layout.width, layout.height, {}};
    screen.pixels.reserve(static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.height));
    for (int y = 0; y < layout.height; ++y)
        for (int x = 0; x < layout.width; ++x)
            screen.pixels.push_back(decode(layout, data.data() + static_cast<std::size_t>(y) * layout.bytes_per_line +
                                                       static_cast<std::size_t>(x) * layout.bytes_per_pixel));
    return screen;
}

Result<Pixel> VirtualDisplay::pixel(int x, int y) const {
    FileHandle file(folder_ / "Xvfb_screen0");
    if (file.get() < 0) return system_error("cannot read the screen");
    const XwdLayout layout = TRY(read_layout(file.get()));
    if (x < 0 || y < 0 || x >= layout.width || y >= layout.height) return Error("the pixel is off the screen");
    // Four bytes are enough, because read_layout accepts only 3 or 4 bytes a pixel.
    unsigned char bytes[4] = {};
    // With 2560 bytes a line and 4 a pixel, the pixel at x 10, y 2 lies 2 * 2560 + 10 * 4 = 5160
    // bytes past data_offset.
    const auto offset = layout.data_offset + static_cast<std::size_t>(y) * layout.bytes_per_line +
                        static_cast<std::size_t>(x) * layout.bytes_per_pixel;
    if (::pread(file.get(), bytes, layout.bytes_per_pixel, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(layout.bytes_per_pixel))
        return system_error("cannot read the screen");
    return decode(layout, bytes);
}

Result<std::unique_ptr<SessionBus>> SessionBus::start() {
    auto daemon = find_program("dbus-daemon");
    if (!daemon) return Error("dbus-daemon is not installed");
    std::unique_ptr<SessionBus> bus(new SessionBus());
    // The option sends the address to fd 3, where spawn_reporting listens, and --nofork keeps pid_
    // the daemon's own, so that the destructor can signal and reap it.
    bus->address_ =
        TRY(spawn_reporting({daemon->string(), "--session", "--nofork", "--print-address=3"}, "/dev/null", bus->pid_));
    return bus;
}

SessionBus::~SessionBus() { end_process(pid_); }

// `env` is the child's whole environment, not an addition to the test's; environment_with builds
// one from the current variables. Without `output` the child shares the test's standard output and
// error.
Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env,
                                                          const std::optional<fs::path>& output) {
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string log;
    if (output) {
        log = output->string();
        // Appends, so a second child given the same file keeps what the first one wrote.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child leader of a new group whose number is its pid, which is why stop() can
    // signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    const int spawned = posix_spawnp(&child->pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        errno = spawned;
        return system_error("cannot start " + args.front());
    }
    return child;
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Follows the shell's convention: exit code 3 gives 3, and death by SIGTERM, signal
            // 15, gives 128 + 15 = 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Checked after waitpid, so a limit of zero still polls once. An empty result means that
        // no exit was seen in time.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Asks with SIGTERM, allows five seconds, then forces the end. A second call does nothing because
// pid_ is reset, so the destructor may follow an explicit stop; a status already collected stays
// readable through wait_for_exit.
void ChildProcess::stop() {
    if (pid_ <= 0) return;
    // The group: the child and whatever it started and kept in its group.
    ::kill(-pid_, SIGTERM);
    if (!wait_for_exit(5s)) {
        ::kill(-pid_, SIGKILL);
        wait_for_exit(5s);
    }
    // Stragglers of the group that outlived the child.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
}

// Each change is "NAME=value" and replaces the inherited entry with exactly that name:
// "DISPLAY=:99" drops "DISPLAY=:0" but leaves WAYLAND_DISPLAY. A change without "=" also drops the
// inherited entry and is appended as it stands.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes)
            if (std::string_view(change).substr(0, change.find('=')) == name) replaced = true;
        if (!replaced) out.emplace_back(text);
    }
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

}  // namespace mirrowlane::testing
