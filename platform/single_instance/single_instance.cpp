#include "platform/single_instance/single_instance.hpp"

#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/sha256.hpp"

namespace mirrowlane::platform::single_instance {
namespace {

constexpr std::string_view kNotAnswering = "Запущенный экземпляр не отвечает";
constexpr std::string_view kNoSocket = "Не удалось создать сокет";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One launch's arguments and folder; far beyond any real command line, small enough to hold.
constexpr std::uint32_t kMaxMessage = 1 << 20;
// How long a launch keeps trying to reach an instance that holds the claim but is not yet
// (or no longer) listening, and how long each side waits for the other mid-message. The
// instance gives up on a silent peer sooner, so that one stuck launch delays the next little.
constexpr auto kClaimPatience = 5s;
constexpr auto kForwardPatience = 5s;
constexpr auto kReceivePatience = 2s;
constexpr auto kRetryPause = 10ms;
constexpr char kAcknowledged = 1;

// The socket's file name, derived from the identifier: socket paths hold at most 107 bytes,
// and an identifier may be long or hold any bytes.
std::string file_stem(std::string_view identifier) { return "mirrowlane-" + sha256_hex(identifier).substr(0, 32); }

constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
constexpr std::size_t kSocketNameLength =
    std::string_view("/mirrowlane-").size() + 32 + std::string_view(".sock").size();

// Opens `folder` without following a link and makes sure through the descriptor that it is a
// folder of ours that nobody else can enter, so that nobody can swap in one of their own between
// the check and the use. `create`: made when missing.
Result<void> own_private_folder(const std::filesystem::path& folder, bool create) {
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return system_error(errno).context("Не удалось создать папку " + folder.string());
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return system_error(errno).context("Не удалось открыть папку " + folder.string());
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0)
        return system_error(errno).context("Не удалось открыть папку " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return Error("Папка " + folder.string() + " принадлежит другому пользователю");
    if ((info.st_mode & 077) != 0) {
        // Ours but open to others: a runtime folder given to us is only used as it is; one of our
        // own making is closed again.
        if (!create) return Error("Папка " + folder.string() + " доступна другим пользователям");
        if (::fchmod(fd.get(), 0700) != 0)
            return system_error(errno).context("Не удалось закрыть доступ к папке " + folder.string());
    }
    return {};
}

bool fits(const std::filesystem::path& folder) { return folder.native().size() + kSocketNameLength <= kMaxSocketPath; }

std::filesystem::path absolute_or(const char* variable, const std::filesystem::path& fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    return fallback;
}

// The user's runtime folder when it is ours and private; else our own private folder in the
// temporary folder; and when someone else has taken that name, one in the user's cache folder.
// A folder refused on the way is named on standard error.
Result<std::filesystem::path> runtime_folder() {
    const std::string uid = std::to_string(::geteuid());
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        std::filesystem::path folder(runtime);
        if (auto own = own_private_folder(folder, false); !own)
            std::fprintf(stderr, "mirrowlane: %s\n", own.error().joined().c_str());
        else if (fits(folder)) return folder;
    }
    std::filesystem::path temporary = absolute_or("TMPDIR", "/tmp") / ("mirrowlane-" + uid);
    auto own = own_private_folder(temporary, true);
    if (own && fits(temporary)) return temporary;
    if (!own) std::fprintf(stderr, "mirrowlane: %s\n", own.error().joined().c_str());

    const char* home = std::getenv("HOME");
    std::filesystem::path cache =
        absolute_or("XDG_CACHE_HOME", home != nullptr && home[0] == '/' ? std::filesystem::path(home) / ".cache"
                                                                        : std::filesystem::path());
    if (cache.empty())
        return own.has_value() ? Error("Папка " + temporary.string() + " слишком длинная") : std::move(own).error();
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    std::filesystem::path fallback = cache / ("mirrowlane-" + uid);
    TRY(own_private_folder(fallback, true));
    if (!fits(fallback)) return Error("Папка " + fallback.string() + " слишком длинная");
    return fallback;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    if (path.native().size() > kMaxSocketPath) invariant_failed("single instance socket path length");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool peer_is_us(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

// Waits until `fd` is ready for `events` or the deadline passes; the latest time point waits
// for as long as it takes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
        }
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

enum class Io { done, closed, failed };

Io read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_for(fd, POLLIN, deadline)) return Io::failed;
        const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        if (got == 0) return Io::closed;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == ECONNRESET ? Io::closed : Io::failed;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return Io::done;
}

Io write_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, deadline)) return Io::failed;
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == EPIPE || errno == ECONNRESET ? Io::closed : Io::failed;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return Io::done;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::optional<std::uint32_t> take_u32(std::string_view& in) {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    in.remove_prefix(4);
    return value;
}

std::optional<std::string> take_text(std::string_view& in) {
    const auto length = take_u32(in);
    if (!length || *length > in.size()) return std::nullopt;
    std::string text(in.substr(0, *length));
    in.remove_prefix(*length);
    return text;
}

// The frame: its length, then the folder and the arguments, each text prefixed by its length.
std::optional<std::string> encode(std::span<const std::string> args, const std::filesystem::path& cwd) {
    std::string payload;
    put_u32(payload, static_cast<std::uint32_t>(cwd.native().size()));
    payload += cwd.native();
    put_u32(payload, static_cast<std::uint32_t>(args.size()));
    for (const std::string& arg : args) {
        put_u32(payload, static_cast<std::uint32_t>(arg.size()));
        payload += arg;
    }
    if (payload.size() > kMaxMessage) return std::nullopt;
    std::string frame;
    put_u32(frame, static_cast<std::uint32_t>(payload.size()));
    return frame + payload;
}

struct Launch {
    std::vector<std::string> args;
    std::filesystem::path cwd;
};

std::optional<Launch> decode(std::string_view in) {
    Launch launch;
    auto cwd = take_text(in);
    auto count = take_u32(in);
    if (!cwd || !count) return std::nullopt;
    launch.cwd = std::move(*cwd);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = take_text(in);
        if (!arg) return std::nullopt;
        launch.args.push_back(std::move(*arg));
    }
    if (!in.empty()) return std::nullopt;
    return launch;
}

// Reads one launch from a connection; nothing when the peer is not us or misbehaves.
std::optional<Launch> receive(int fd) {
    if (!peer_is_us(fd)) return std::nullopt;
    const auto deadline = Clock::now() + kReceivePatience;
    char prefix[4];
    if (read_exact(fd, prefix, sizeof prefix, deadline) != Io::done) return std::nullopt;
    std::string_view prefix_view(prefix, sizeof prefix);
    const std::optional<std::uint32_t> length = take_u32(prefix_view);
    if (!length || *length > kMaxMessage) return std::nullopt;
    std::string payload(*length, '\0');
    if (read_exact(fd, payload.data(), payload.size(), deadline) != Io::done) return std::nullopt;
    return decode(payload);
}

enum class Handoff { delivered, retry };

// Hands the launch to the instance behind `fd`; retry when it went away before answering.
Result<Handoff> forward(int fd, const std::string& frame) {
    if (!peer_is_us(fd)) return Error("Запущенный экземпляр принадлежит другому пользователю");
    const auto deadline = Clock::now() + kForwardPatience;
    switch (write_all(fd, frame, deadline)) {
    case Io::done: break;
    case Io::closed: return Handoff::retry;
    case Io::failed: return system_error(errno).context("Не удалось передать аргументы запущенному экземпляру");
    }
    char answer = 0;
    switch (read_exact(fd, &answer, 1, deadline)) {
    case Io::done: break;
    case Io::closed: return Handoff::retry;
    case Io::failed: return Error(std::string(kNotAnswering));
    }
    if (answer != kAcknowledged) return Error(std::string(kNotAnswering));
    return Handoff::delivered;
}

struct Paths {
    std::filesystem::path socket;
    std::filesystem::path lock;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock file at `path`: the descriptor when this process now holds it, none when
// another does. A lock taken on a file that was removed meanwhile (by a sweep, or by an instance
// going away) locks nothing, so the file is opened afresh and tried again.
Result<std::optional<UniqueFd>> take_lock(const std::filesystem::path& path) {
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!fd) return system_error(errno).context("Не удалось открыть файл блокировки " + path.string());
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) return std::optional<UniqueFd>();
            return system_error(errno).context("Не удалось заблокировать " + path.string());
        }
        struct stat held{}, named{};
        if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
            return std::optional<UniqueFd>(std::move(fd));
    }
}

bool is_stale_candidate(std::string_view name, std::string_view own) {
    constexpr std::string_view prefix = "mirrowlane-", suffix = ".lock";
    if (name == own || name.size() != prefix.size() + 32 + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    for (char c : name.substr(prefix.size(), 32))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Lock files (and their sockets) that no running instance holds any more: left by instances that
// were killed, or by data folders no longer used. Each is taken before it goes, so a file an
// instance holds is never removed, and one that is being claimed right now is claimed afresh.
void sweep_stale_locks(const std::filesystem::path& folder, std::string_view own_lock) {
    UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) return;
    DIR* dir = ::fdopendir(::dup(dir_fd.get()));
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (is_stale_candidate(entry->d_name, own_lock)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat held{}, named{};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::fstatat(dir_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named))
            continue;
        const std::string socket = name.substr(0, name.size() - std::string_view(".lock").size()) + ".sock";
        ::unlinkat(dir_fd.get(), socket.c_str(), 0);
        ::unlinkat(dir_fd.get(), name.c_str(), 0);
    }
}

Result<Paths> paths_for(std::string_view identifier) {
    const auto folder = TRY(runtime_folder());
    const std::string stem = file_stem(identifier);
    return Paths{.socket = folder / (stem + ".sock"), .lock = folder / (stem + ".lock")};
}

}  // namespace

struct Reply::Connection {
    UniqueFd fd;
    std::mutex mutex;
};

Reply::Reply(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

bool Reply::send(std::string_view message) const {
    if (!connection_ || message.size() > kMaxMessage) return false;
    std::string frame;
    put_u32(frame, static_cast<std::uint32_t>(message.size()));
    frame += message;
    std::lock_guard lock(connection_->mutex);
    return write_all(connection_->fd.get(), frame, Clock::now() + kForwardPatience) == Io::done;
}

Forwarded::Forwarded(std::shared_ptr<Reply::Connection> connection) : connection_(std::move(connection)) {}

std::optional<std::string> Forwarded::next_message() {
    if (!connection_ || !connection_->fd) return std::nullopt;
    // No deadline for the start of a message: the instance answers when its work is done.
    const auto forever = Clock::time_point::max();
    char prefix[4];
    if (read_exact(connection_->fd.get(), prefix, sizeof prefix, forever) != Io::done) return std::nullopt;
    std::string_view prefix_view(prefix, sizeof prefix);
    const std::optional<std::uint32_t> length = take_u32(prefix_view);
    if (!length || *length > kMaxMessage) return std::nullopt;
    std::string message(*length, '\0');
    if (read_exact(connection_->fd.get(), message.data(), message.size(), Clock::now() + kReceivePatience) != Io::done)
        return std::nullopt;
    return message;
}

struct Primary::Listener {
    UniqueFd lock;
    std::filesystem::path lock_path;
    UniqueFd socket;
    UniqueFd wake;
    std::filesystem::path socket_path;
    SecondInstanceHandler handler;
    std::thread thread;

    void run() {
        for (;;) {
            pollfd entries[2] = {{.fd = socket.get(), .events = POLLIN, .revents = 0},
                                 {.fd = wake.get(), .events = POLLIN, .revents = 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (entries[1].revents != 0) return;
            if (entries[0].revents == 0) continue;
            UniqueFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            auto launch = receive(connection.get());
            if (!launch) continue;
            if (write_all(connection.get(), std::string_view(&kAcknowledged, 1), Clock::now() + kReceivePatience) !=
                Io::done)
                continue;
            // The launch now waits for what the handler (or work it hands on) replies.
            auto open = std::make_shared<Reply::Connection>();
            open->fd = std::move(connection);
            if (handler) handler(std::move(launch->args), std::move(launch->cwd), Reply(std::move(open)));
        }
    }

    ~Listener() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            if (::write(wake.get(), &one, sizeof one) != sizeof one) invariant_failed("single instance wake-up");
            thread.join();
        }
        socket.reset();
        // Both go while the claim is still held, so neither can be a successor's; a launch
        // waiting on the removed lock file opens the name afresh.
        ::unlink(socket_path.c_str());
        ::unlink(lock_path.c_str());
        lock.reset();
    }
};

Primary::Primary(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}
Primary::Primary(Primary&&) noexcept = default;
Primary& Primary::operator=(Primary&&) noexcept = default;
Primary::~Primary() = default;

Result<std::filesystem::path> socket_path(std::string_view identifier) { return TRY(paths_for(identifier)).socket; }

Result<Claim> claim(std::string_view identifier, std::span<const std::string> args, const std::filesystem::path& cwd,
                    SecondInstanceHandler on_second_instance) {
    const auto paths = TRY(paths_for(identifier));
    const auto frame = encode(args, cwd);
    if (!frame) return Error("Аргументы запуска слишком длинные");

    // Whoever holds the lock file is the running instance: the lock dies with its process,
    // so a socket left behind by a crash cannot keep a new instance from starting.
    const auto deadline = Clock::now() + kClaimPatience;
    for (;;) {
        if (auto taken = TRY(take_lock(paths.lock))) {
            UniqueFd lock = std::move(*taken);
            ::unlink(paths.socket.c_str());
            UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!listening) return system_error(errno).context(std::string(kNoSocket));
            const sockaddr_un address = socket_address(paths.socket);
            if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                return system_error(errno).context("Не удалось занять сокет " + paths.socket.string());
            if (::listen(listening.get(), 16) != 0)
                return system_error(errno).context("Не удалось занять сокет " + paths.socket.string());
            UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
            if (!wake) return system_error(errno).context(std::string(kNoSocket));
            sweep_stale_locks(paths.lock.parent_path(), paths.lock.filename().native());

            auto listener = std::make_unique<Primary::Listener>();
            listener->lock = std::move(lock);
            listener->lock_path = paths.lock;
            listener->socket = std::move(listening);
            listener->wake = std::move(wake);
            listener->socket_path = paths.socket;
            listener->handler = std::move(on_second_instance);
            listener->thread = std::thread([raw = listener.get()] { raw->run(); });
            return Claim(Primary(std::move(listener)));
        }

        // Another process holds the claim: hand this launch over, unless it is still starting
        // to listen or is just going away, in which case try again.
        UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!connection) return system_error(errno).context(std::string(kNoSocket));
        // An instance that has stopped accepting must not hold this launch forever.
        const timeval patience{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kForwardPatience).count(),
                               .tv_usec = 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        const sockaddr_un address = socket_address(paths.socket);
        if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (TRY(forward(connection.get(), *frame)) == Handoff::delivered) {
                auto open = std::make_shared<Reply::Connection>();
                open->fd = std::move(connection);
                return Claim(Forwarded(std::move(open)));
            }
        } else if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) {
            return system_error(errno).context("Не удалось подключиться к запущенному экземпляру");
        }
        if (Clock::now() >= deadline) return Error(std::string(kNotAnswering));
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace mirrowlane::platform::single_instance
