#pragma once

// A regular file's text held in pages of its own. A large text read once from front to back can
// hand its pages back to the system as it goes, instead of staying resident beside what is built
// from it, and have them read again from the file when it is wanted whole after all (to report
// where it fails).

#include <atomic>
#include <cstddef>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"

namespace mirrowlane {

class FilePages {
public:
    // The open file read from where it stands to its end, at most `limit` + 1 bytes of it, so
    // that a text longer than `limit` tells the caller the file is too large. The descriptor is
    // kept for restore(). A failure is the system's message.
    static Result<FilePages> read(UniqueFd file, std::size_t limit);

    // No text, and no pages.
    FilePages() = default;
    FilePages(FilePages&& other) noexcept;
    FilePages& operator=(FilePages&& other) noexcept;
    FilePages(const FilePages&) = delete;
    FilePages& operator=(const FilePages&) = delete;
    ~FilePages();

    std::string_view text() const { return {data_, size_}; }

    // Hands back the pages lying wholly inside [begin, end), a range of text(); they read as zero
    // bytes until restore(). Threads may release disjoint ranges at once.
    void release(const char* begin, const char* end);

    // Reads the text again from where the file was first read, after anything was released, so
    // that text() holds the file's bytes once more. A file that has meanwhile shrunk leaves zero
    // bytes at its end. A failure is the system's message.
    Result<void> restore();

    // Reads `size` bytes of the text from `offset` on into `out`, from the file as it is now,
    // whatever was released; the pages stay as they are. Threads may read at once. Answers the
    // bytes read, fewer when the file has meanwhile shrunk. A failure is the system's message.
    Result<std::size_t> read_again(std::size_t offset, std::size_t size, char* out) const;

private:
    void unmap();

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
    UniqueFd file_;
    long long start_ = 0;  // the file offset the text begins at
    std::atomic<bool> released_ = false;
};

}  // namespace mirrowlane
