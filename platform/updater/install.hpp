#pragma once

// Putting a verified update package in place of the installed program's folder. The package is
// an archive (tar or zip, optionally compressed) of that folder's contents with the program at
// its top. It is unpacked into a staging folder beside the installed one, checked, and swapped in
// with one rename, so the installed folder is either wholly old or wholly new.

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::platform::updater {

// A folder of our own beside the installed one, on the same file system so that the swap is one
// rename. Removed with everything in it when the value goes.
class StagingFolder {
public:
    // A fresh ".NAME.update-XXXXXX" folder beside `installed_folder`.
    static Result<StagingFolder> create(const std::filesystem::path& installed_folder);

    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&& other) noexcept;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder();

    const std::filesystem::path& path() const { return path_; }
    // Where the download is written.
    std::filesystem::path package_file() const { return path_ / "package"; }
    // Removes the folder now; a failure leaves it for the next attempt to ignore.
    void remove();

private:
    StagingFolder() = default;
    std::filesystem::path path_;
};

// Unpacks the package in `staging` and swaps it in place of the folder that holds `program`.
// Refused, leaving the installed folder as it was: an entry that is not a file, folder or
// symbolic link, or whose path leaves the folder; a package without `program`'s name as an
// executable of this machine's kind; an installed folder holding a name the package does not
// bring back (the swap would drop it). Afterwards the staging folder holds the old contents.
Result<void> install_package(const StagingFolder& staging, const std::filesystem::path& program);

}  // namespace mirrowlane::platform::updater
