/*
 * Provides the byte streams that MCP messages travel over: one on file descriptors, one in memory.
 * Both share a contract: read blocks until there are bytes and gives 0 at the end, write returns
 * once all bytes are handed over or with an error, and close may come from another thread to wake
 * whoever is blocked. The descriptor stream wakes its waiters through an eventfd, the pipe through
 * a condition variable. In both, a write lock held for the whole call keeps the bytes of
 * concurrent writers from mixing.
 */
#include "core/mcp/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "core/base/system_error.hpp"

namespace mirrowlane::mcp {
namespace {

// Waits on the data descriptor and on an eventfd that `close` signals, so a blocked read or
// write wakes up without closing a descriptor another thread is still using.
class DescriptorStream final : public ByteStream {
public:
    DescriptorStream(int read_fd, int write_fd, bool owned)
        : read_fd_(read_fd), write_fd_(write_fd), owned_(owned), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    // The descriptors are closed here and not in close(), when other threads may still be using
    // their numbers. No read or write may be running by now. One descriptor serving both
    // directions is closed once, and borrowed ones stay open.
    ~DescriptorStream() override {
        close();
        if (owned_) {
            ::close(read_fd_);
            if (write_fd_ != read_fd_) ::close(write_fd_);
        }
        if (wake_ >= 0) ::close(wake_);
    }

    Result<std::size_t> read(std::span<char> buffer) override {
        for (;;) {
            if (closed_.load()) return std::size_t{0};
            if (!TRY(wait(read_fd_, POLLIN))) return std::size_t{0};
            const ssize_t n = ::read(read_fd_, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            // An interrupted call or a descriptor with nothing to give after all is no failure;
            // the loop goes back to waiting.
            if (errno == EINTR || errno == EAGAIN) continue;
            return Error("Could not read the MCP stream: " + system_message(errno));
        }
    }

    Result<void> write(std::string_view bytes) override {
        std::lock_guard lock(write_mutex_);
        while (!bytes.empty()) {
            if (closed_.load()) return Error("The MCP stream is closed");
            if (!TRY(wait(write_fd_, POLLOUT))) return Error("The MCP stream is closed");
            const ssize_t n = ::write(write_fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Error("Could not write the MCP stream: " + system_message(errno));
            }
            // A write may take only part: if 4 of 10 bytes go out, the next round offers the other
            // 6.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void close() override {
        // Only the first call does the work, so the destructor can call close() again without
        // harm.
        if (closed_.exchange(true)) return;
        const std::uint64_t one = 1;
        // Nothing reads this counter back, so the eventfd stays readable and each later wait
        // returns at once too. It has to be signalled before the write lock is taken below,
        // because a writer waiting in poll holds that lock.
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
        // The peer sees the end of our output at once, even while another thread reads.
        if (owned_ && write_fd_ != read_fd_) {
            std::lock_guard lock(write_mutex_);
            // Putting /dev/null in place of the output drops this descriptor's hold on it but
            // keeps the number occupied, so a file opened elsewhere cannot be given the same
            // number while this stream still refers to it.
            const int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (nul >= 0) {
                ::dup2(nul, write_fd_);
                ::close(nul);
            }
        }
    }

private:
    // True when `fd` is ready, false when the stream was closed meanwhile.
    Result<bool> wait(int fd, short events) {
        pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error("Could not wait for the MCP stream: " + system_message(errno));
            }
            // The wake-up is looked at first, so closing wins over data that is ready. Errors and
            // hang-ups on `fd` count as ready, and the read or write that follows reports them.
            if (fds[1].revents) return false;
            return true;
        }
    }

    int read_fd_;
    int write_fd_;
    bool owned_;
    int wake_;
    std::atomic<bool> closed_{false};
    std::mutex write_mutex_;
};

// One direction of the in-memory pipe: a bounded ring of bytes.
struct Channel {
    explicit Channel(std::size_t capacity) : ring(capacity, '\0') {}
    std::mutex mutex;
    std::condition_variable changed;
    // Its length never changes and is the capacity. `size` bytes from `head` on are waiting, and
    // they wrap: with capacity 8, head 6 and size 4 they lie at 6, 7, 0 and 1.
    std::string ring;
    std::size_t head = 0;  // next byte to read
    std::size_t size = 0;
    bool writer_closed = false;
    bool reader_closed = false;
};

class PipeEnd final : public ByteStream {
public:
    PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out) : in_(std::move(in)), out_(std::move(out)) {}
    ~PipeEnd() override { close(); }

    Result<std::size_t> read(std::span<char> buffer) override {
        std::unique_lock lock(in_->mutex);
        in_->changed.wait(lock, [&] { return in_->size > 0 || in_->writer_closed || in_->reader_closed; });
        // Reached with an empty ring only when a side has closed. Bytes written before the close
        // are still delivered first.
        if (in_->size == 0) return std::size_t{0};
        const std::size_t capacity = in_->ring.size();
        // Stops at the end of the ring, so one call copies one unbroken stretch. With capacity 8,
        // head 6 and size 4 it gives 2 bytes, and the next call the 2 at the front.
        const std::size_t n = std::min({buffer.size(), in_->size, capacity - in_->head});
        std::memcpy(buffer.data(), in_->ring.data() + in_->head, n);
        in_->head = (in_->head + n) % capacity;
        in_->size -= n;
        in_->changed.notify_all();
        return n;
    }

    Result<void> write(std::string_view bytes) override {
        std::lock_guard writing(write_mutex_);
        std::unique_lock lock(out_->mutex);
        const std::size_t capacity = out_->ring.size();
        while (!bytes.empty()) {
            // Waiting releases the channel's lock so the reader can make room, but not the write
            // lock, so no other writer gets in between.
            out_->changed.wait(lock,
                               [&] { return out_->size < capacity || out_->reader_closed || out_->writer_closed; });
            if (out_->reader_closed || out_->writer_closed) return Error("The MCP stream is closed");
            // The first free position: head 6 and size 4 in a ring of 8 give 10 % 8 = 2. Of 5
            // bytes, 4 then fit, and the last waits for a read.
            const std::size_t tail = (out_->head + out_->size) % capacity;
            const std::size_t n = std::min({bytes.size(), capacity - out_->size, capacity - tail});
            std::memcpy(out_->ring.data() + tail, bytes.data(), n);
            out_->size += n;
            bytes.remove_prefix(n);
            out_->changed.notify_all();
        }
        return {};
    }

    void close() override {
        {
            // The two channels are locked one after the other, never together, so both ends can
            // close at the same time without blocking each other.
            std::lock_guard lock(out_->mutex);
            out_->writer_closed = true;
            out_->changed.notify_all();
        }
        std::lock_guard lock(in_->mutex);
        in_->reader_closed = true;
        in_->changed.notify_all();
    }

private:
    std::shared_ptr<Channel> in_;
    std::shared_ptr<Channel> out_;
    std::mutex write_mutex_;
};

}  // namespace

// The stream takes over both descriptors and closes them when it is destroyed; they may be one and
// the same.
std::unique_ptr<ByteStream> descriptor_stream(int read_fd, int write_fd) {
    return std::make_unique<DescriptorStream>(read_fd, write_fd, true);
}

// The descriptors remain the caller's and must stay open as long as the stream is in use.
std::unique_ptr<ByteStream> borrowed_descriptor_stream(int read_fd, int write_fd) {
    return std::make_unique<DescriptorStream>(read_fd, write_fd, false);
}

// Each end reads the channel the other writes, and both ends share ownership of the two, so one
// end can go while the other still drains its bytes. The capacity applies to each direction and
// must be above zero for data to pass.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> duplex_pipe(std::size_t capacity) {
    auto a_to_b = std::make_shared<Channel>(capacity);
    auto b_to_a = std::make_shared<Channel>(capacity);
    return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace mirrowlane::mcp
