#pragma once

// A throw-away folder tree for the source tests: a linked folder "project" and, beside it,
// "outside", which no read through the project may reach.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include "core/base/test_temp_dir.hpp"

namespace mirrowlane::sources::testing {

namespace fs = std::filesystem;

inline std::string os_error(int err) { return std::generic_category().message(err); }

class TempTree {
public:
    TempTree() {
        fs::create_directories(project());
        fs::create_directories(outside());
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& root() const { return root_; }
    fs::path project() const { return root_ / "project"; }
    fs::path outside() const { return root_ / "outside"; }

    // Writes `bytes` at `path` below the root, making the folders on the way.
    fs::path write(const fs::path& path, std::string_view bytes) const {
        const fs::path full = root_ / path;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return full;
    }

    // A symbolic link at `path` below the root holding `target` as given.
    void link(const fs::path& path, const fs::path& target) const {
        const fs::path full = root_ / path;
        fs::create_directories(full.parent_path());
        fs::create_symlink(target, full);
    }

    // Sets the last-write time of `path` below the root, in nanoseconds since the epoch.
    void set_mtime(const fs::path& path, std::int64_t ns) const {
        const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        if (::utimensat(AT_FDCWD, (root_ / path).c_str(), times, 0) != 0)
            ADD_FAILURE() << "utimensat: " << os_error(errno);
    }

    std::int64_t mtime(const fs::path& path) const {
        struct stat st{};
        if (::stat((root_ / path).c_str(), &st) != 0) ADD_FAILURE() << "stat: " << os_error(errno);
        return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    }

private:
    TempDir temp_;
    fs::path root_ = temp_.path();
};

// A time safely in the past, for files that must count as settled.
inline constexpr std::int64_t kLongAgoNs = 1'600'000'000LL * 1'000'000'000;

}  // namespace mirrowlane::sources::testing
