/*
 * Loads the rest of an open file into a private anonymous mapping, whose pages can be dropped one
 * by one and filled again from the kept descriptor. read() builds the mapping and records the file
 * offset it began at, which restore() and read_again() add to their own positions. Reads name
 * their offset, so the descriptor's position is not moved. A flag set by release() tells restore()
 * whether there is anything to fill.
 */
#include "core/base/file_pages.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "core/base/system_error.hpp"

namespace mirrowlane {

namespace {

constexpr std::size_t kMaxIo = std::size_t{1} << 30;

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// With 4096-byte pages, 5000 becomes 8192, while 4096 and 0 stay as they are.
std::size_t round_up(std::size_t n, std::size_t page) { return (n + page - 1) / page * page; }

// Reads into [out, out + size) from `offset` until it is full or the file ends; answers the bytes read.
Result<std::size_t> read_at(int fd, char* out, std::size_t size, off_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, std::min(size - got, kMaxIo), offset + static_cast<off_t>(got));
        if (n < 0) {
            // A signal came before any byte was read, so the same offset is tried again.
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

Result<FilePages> FilePages::read(UniqueFd file, std::size_t limit) {
    // At the largest limit, adding one would wrap to zero and nothing would be read.
    const std::size_t wanted = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    const off_t start = ::lseek(file.get(), 0, SEEK_CUR);
    if (start < 0) return system_error(errno);
    // The size is only a hint (the file may change meanwhile); one byte more lets the end show
    // up without growing the pages.
    std::size_t hint = 4096;
    struct stat st{};
    // A file of 8192 bytes gives 8193, hence three 4096-byte pages: the first read comes back
    // short and the loop ends without mremap.
    if (::fstat(file.get(), &st) == 0 && st.st_size > start) hint = static_cast<std::size_t>(st.st_size - start) + 1;

    FilePages pages;
    pages.file_ = std::move(file);
    pages.start_ = start;
    std::size_t capacity = round_up(std::min(wanted, hint), page_size());
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return system_error(errno);
    // Set as soon as the mapping exists, so that the destructor unmaps it when a later step
    // returns an error.
    pages.data_ = static_cast<char*>(mapped);
    pages.mapped_ = capacity;
    std::size_t got = 0;
    while (got < wanted) {
        if (got == pages.mapped_) {
            const std::size_t grown = round_up(std::min(wanted, pages.mapped_ * 2), page_size());
            void* moved = ::mremap(pages.data_, pages.mapped_, grown, MREMAP_MAYMOVE);
            if (moved == MAP_FAILED) return system_error(errno);
            pages.data_ = static_cast<char*>(moved);
            pages.mapped_ = grown;
        }
        // Rounding to pages can map more than is wanted: for a limit of 100 a whole page is
        // mapped, but only 101 bytes may be read.
        const std::size_t room = std::min(pages.mapped_, wanted) - got;
        const std::size_t n = TRY(read_at(pages.file_.get(), pages.data_ + got, room, start + static_cast<off_t>(got)));
        got += n;
        if (n < room) break;
    }
    pages.size_ = got;
    return pages;
}

FilePages::FilePages(FilePages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      file_(std::move(other.file_)),
      start_(other.start_),
      released_(other.released_.exchange(false)) {}

FilePages& FilePages::operator=(FilePages&& other) noexcept {
    if (this != &other) {
        // The old pages go before their address is overwritten; the self check above keeps an
        // object from unmapping its own text.
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        file_ = std::move(other.file_);
        start_ = other.start_;
        released_ = other.released_.exchange(false);
    }
    return *this;
}

FilePages::~FilePages() { unmap(); }

void FilePages::unmap() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = nullptr;
}

void FilePages::release(const char* begin, const char* end) {
    if (data_ == nullptr || begin < data_ || end > data_ + size_ || begin >= end) return;
    const std::size_t page = page_size();
    // The start rounds up and the end down, so bytes outside the range survive. With 4096-byte
    // pages, offsets 100 to 12293 become 4096 to 12288, which is pages 1 and 2.
    const std::size_t first = round_up(static_cast<std::size_t>(begin - data_), page);
    const std::size_t last = static_cast<std::size_t>(end - data_) / page * page;
    if (last <= first) return;
    released_.store(true, std::memory_order_relaxed);
    // Private anonymous pages: dropped now, and read as zeros when touched again.
    ::madvise(data_ + first, last - first, MADV_DONTNEED);
}

Result<void> FilePages::restore() {
    if (!released_.load(std::memory_order_relaxed)) return {};
    const std::size_t got = TRY(read_at(file_.get(), data_, size_, static_cast<off_t>(start_)));
    // Pages that were never released still hold old text past the new end of a shrunk file, so
    // they are cleared too.
    std::memset(data_ + got, 0, size_ - got);
    // Cleared only after a full pass: when the read fails, the flag stays set and restore() can be
    // called again.
    released_.store(false, std::memory_order_relaxed);
    return {};
}

Result<std::size_t> FilePages::read_again(std::size_t offset, std::size_t size, char* out) const {
    // Comparing with what is left after the offset avoids the overflow that offset + size could
    // have.
    if (offset > size_ || size > size_ - offset) invariant_failed("file pages range");
    return read_at(file_.get(), out, size, start_ + static_cast<off_t>(offset));
}

}  // namespace mirrowlane
