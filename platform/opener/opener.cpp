#include "platform/opener/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/base/system_error.hpp"

extern char** environ;

namespace mirrowlane::platform {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(std::string(entry)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    std::string resolved = program;
    if (program.find('/') == std::string::npos) {
        auto found = find_in_path(program);
        if (!found) return Error(system_message(ENOENT));
        resolved = found->native();
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(resolved.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The child gets /dev/null for input so it never reads the bridge's or the terminal's input,
    // and none of our descriptors past the standard three: a socket, lock or store file a
    // library left without close-on-exec would otherwise live on in an editor for hours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so a signal meant for us does not reach the editor.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, resolved.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) return Error(system_message(err));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

Result<void> open_url(const std::string& url) {
    if (const char* log = std::getenv("MIRROWLANE_OPENER_LOG"); log != nullptr && *log != '\0') {
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return Error(system_message(errno));
        const std::string line = url + "\n";
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        if (!written) return Error(system_message(EIO));
        return {};
    }
    return spawn_detached("xdg-open", {url});
}

}  // namespace mirrowlane::platform
