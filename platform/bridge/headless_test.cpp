/*
 * Runs a live bridge on loopback and checks it from outside, as a browser or script would meet it.
 * The fixture starts a bridge in a temporary directory, reads the token back from "bridge.json"
 * and supplies fake commands whose answers the tests can predict. Ordinary calls go through
 * httplib, broken or half-sent requests through a raw socket, and the event stream through a
 * reader with its own thread. Calls reach the fake commands on bridge threads while the test
 * thread waits, so the state they share is atomic or held under a mutex. A test that needs other
 * limits or a fixed port starts the bridge again, which also replaces the token.
 */
#include "platform/bridge/headless.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/atomic_file.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/base/unique_fd.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "platform/bridge/http_request.hpp"
#include "tests/support/brotli.hpp"

// POSIX leaves this declaration to the program; the descriptor test hands it to posix_spawn so
// that the child gets the same environment.
extern char** environ;

namespace mirrowlane::platform {
namespace {

using namespace std::chrono_literals;

// The policy as given to the bridge, without the bridge's own origin and without a script-src.
// ServesTheFrontEnd spells out the policy it expects back, so a change here must be repeated
// there.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; font-src 'self'";

using mirrowlane::testing::brotli;

// A connection of our own, for what httplib's client would never send.
class RawConnection {
public:
    // A failed connect is only recorded, since a constructor cannot use ASSERT; the object still
    // exists, and the sends and reads that follow then fail too.
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        // Bounds each blocking recv to 10 s. A server that never answers then makes response()
        // return status 0 instead of hanging the whole test run.
        timeval wait{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }

    // Loops because the kernel may take only part of a large buffer. MSG_NOSIGNAL turns a write to
    // a closed connection into a false return; without it SIGPIPE would end the test program. The
    // deadline test relies on that false to notice that it was cut off.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    struct Response {
        int status = 0;
        std::string head;
        std::string body;
    };
    // The next response; status 0 when the connection ended first.
    Response response() {
        Response out;
        std::size_t end;
        // Looks in the kept bytes before reading more, because an earlier recv may already have
        // brought this response's head along with the one before it.
        while ((end = received_.find("\r\n\r\n")) == std::string::npos)
            if (!receive()) return out;
        // The blank line stays in the head, so the last header also ends in "\r\n" and a search
        // for "Connection: close\r\n" finds it in whatever place it stands.
        out.head = received_.substr(0, end + 4);
        received_.erase(0, end + 4);
        // "HTTP/1.1 " is nine characters long, so the status digits begin at offset 9; atoi stops
        // at the space after them.
        out.status = std::atoi(out.head.c_str() + 9);
        // An interim 100 has no body. It is returned by itself, and the next call to response()
        // reads the final answer.
        if (out.status == 100) return out;
        // The header name is matched exactly as written here, and a head without it counts as
        // having an empty body. A response without a length, such as an open stream, is therefore
        // not for this reader.
        const auto at = out.head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.head.substr(at + 16));
        // If the connection ends within the body, the status and head are returned with an empty
        // body, so a comparison of the body still fails.
        while (received_.size() < length)
            if (!receive()) return out;
        out.body = received_.substr(0, length);
        // Only this body is removed; bytes of a following response stay for the next call.
        received_.erase(0, length);
        return out;
    }

    // Whether the server has closed the connection, waiting at most `wait` for it.
    bool closed_by_server(std::chrono::milliseconds wait = 10s) {
        // A closed connection also polls as readable, so poll alone cannot tell an end from data;
        // the recv below decides. With a wait of 0 ms this only looks at the present state.
        pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char byte;
        // Takes a byte away if data is waiting and then reports "not closed", so read the expected
        // response first. MSG_DONTWAIT keeps the socket's 10 s timeout out of this check.
        const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
        // Zero is an orderly end. An error such as a reset also counts as closed: Linux resets a
        // connection that is closed with received bytes still unread, which is what a refused body
        // can lead to.
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

    int fd() const { return fd_.get(); }

private:
    // False covers the server's close, an error and the 10 s timeout alike; callers cannot tell
    // them apart.
    bool receive() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    UniqueFd fd_;
    // Bytes received but not yet handed out. They last from one response() to the next, which is
    // what lets several responses on one connection be read in turn.
    std::string received_;
};

// A small built front-end: the page, one hashed script and a file at the top level.
struct TestAssets {
    static constexpr std::string_view kPage =
        "<!doctype html><title>Mirrowlane</title><script type=module src=/assets/app-1a2b.js></script>";
    static constexpr std::string_view kScript = "console.log('app')";
    static constexpr std::string_view kIcon = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    // The three compressed strings must stay above the file table: members are initialised in the
    // order of declaration, and the table's entries are built from them.
    std::string index = brotli(kPage);
    std::string script = brotli(kScript);
    std::string icon = brotli(kIcon);
    // Sorted by path, as the build writes the table.
    std::vector<EmbeddedFile> files{{"/assets/app-1a2b.js", "text/javascript; charset=utf-8", script},
                                    {"/favicon.svg", "image/svg+xml", icon},
                                    {"/index.html", "text/html; charset=utf-8", index}};
    // Comes back in the served policy as 'sha256-abc=' within script-src.
    std::vector<std::string_view> hashes{"sha256-abc="};
    EmbeddedAssets view() const { return {files, hashes}; }
};

// Reads /events on a thread of its own and keeps what arrived.
class EventReader {
public:
    // Returns once the response head is in, the request has ended or 10 s have passed. After a
    // status of 200 the stream is open, so what a test sends from then on is expected on it.
    EventReader(std::uint16_t port, const std::string& token) : client_("127.0.0.1", port) {
        client_.set_read_timeout(30s);
        // Started in the constructor's body and not in the initialiser list: the mutex, the
        // condition variable and the flags are declared after thread_ and would not exist yet.
        thread_ = std::thread([this, token] {
            auto result = client_.Get(
                "/events", {{"Authorization", "Bearer " + token}},
                [this](const httplib::Response& res) {
                    std::lock_guard lock(mutex_);
                    status_ = res.status;
                    changed_.notify_all();
                    return true;
                },
                [this](const char* data, std::size_t size) {
                    std::lock_guard lock(mutex_);
                    text_.append(data, size);
                    changed_.notify_all();
                    // Returning false makes httplib give up the request, so data that arrives
                    // during destruction ends the stream.
                    return !closing_;
                });
            std::lock_guard lock(mutex_);
            // Set however the request ended, also when it never connected; status_ is then still
            // 0, and the waiting constructor wakes at once instead of after 10 s.
            ended_ = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return status_ != 0 || ended_; });
    }
    ~EventReader() {
        {
            // The lock covers only the flag. The thread takes the same mutex in its callbacks and
            // once more before it ends, so holding it across the join would deadlock.
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        // A quiet stream runs no callback that could see closing_, so the connection is broken off
        // here; otherwise the join could last until the 30 s read timeout.
        client_.stop();
        thread_.join();
    }

    int status() {
        std::lock_guard lock(mutex_);
        return status_;
    }
    // The first `count` lines, once they are there (fewer after 10 s).
    std::vector<std::string> lines(std::size_t count) {
        // Waits for at least `count` complete lines but returns whatever has arrived by then.
        // Tests that compare the whole list thus also catch a surplus message that is already in.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return split().size() >= count || ended_; });
        return split();
    }
    // True when the request is over, for whatever reason; false when it is still running after 10
    // s.
    bool wait_end() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return ended_; });
    }

private:
    // The caller must hold mutex_. Text after the last newline is left out, because a message may
    // arrive in pieces: "a\nb\nc" gives "a" and "b", and "c" appears once its newline is in.
    std::vector<std::string> split() const {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (auto end = text_.find('\n'); end != std::string::npos; end = text_.find('\n', start)) {
            out.push_back(text_.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    httplib::Client client_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    int status_ = 0;
    bool ended_ = false;
    bool closing_ = false;
};

// Gives each test its own directory, bridge and token. The bridge calls deliver() on its worker
// threads, so members used there need the atomic or gather_mutex_, while the rest belong to the
// test thread.
class HeadlessBridgeTest : public ::testing::Test {
protected:
    // The fake commands: echo answers its payload, fail rejects, stream sends `count` messages on
    // its channel before answering, emit sends an application event, gather answers once
    // `expected` calls of it are waiting, drop loses its resolver; the rest are not served.
    void deliver(Invocation call) {
        // Counted before the command is looked at, so rejected, dropped and unknown commands count
        // too. A request that was refused earlier leaves the number as it was, which is how the
        // tests show that nothing ran.
        ++delivered_;
        if (call.command == "echo") {
            // The payload holds either raw bytes or a JSON value, and the answer keeps the same
            // kind.
            if (auto* bytes = std::get_if<RawBytes>(&call.payload)) return call.resolver.resolve_bytes(bytes->bytes);
            return call.resolver.resolve(std::get<json::Value>(call.payload));
        }
        if (call.command == "fail") return call.resolver.reject("Папка проекта недоступна: No such file or directory");
        if (call.command == "stream") {
            const auto& args = std::get<json::Value>(call.payload);
            // The channel's number comes from the arguments: {"onProgress":{"__channel":7}} makes
            // messages that carry "channel":7.
            Channel channel{args["onProgress"]["__channel"].get<std::uint64_t>(), call.outlet};
            const int count = args["count"].get<int>();
            // Captures copies and not `this`, because the detached thread is never joined and may
            // outlive the fixture. The worker returns at once, so the call is answered later and
            // from another thread. Resolving after the last send lets a test treat the answer as a
            // sign that its messages have been sent.
            std::thread([channel, count, resolver = call.resolver]() mutable {
                for (int i = 0; i < count; ++i) channel.send(json::Value{{"percent", i}});
                resolver.resolve(json::Value("done"));
            }).detach();
            return;
        }
        if (call.command == "emit") {
            call.outlet->event("mirrowlane-import", json::to_text(std::get<json::Value>(call.payload)));
            return call.resolver.resolve(nullptr);
        }
        if (call.command == "gather") {
            // Guards the list and the peak, since calls arrive on several workers at once.
            std::lock_guard lock(gather_mutex_);
            // Measured from inside a delivery, so it counts at least the worker that is running
            // this line.
            peak_workers_ = std::max(peak_workers_, bridge_->worker_threads());
            gathered_.push_back(call.resolver);
            // The call that completes the number answers the whole group, each with its index, and
            // clears the list for another round. The others returned without an answer and hold no
            // worker. With the default of 0 this never matches, because the list already has one
            // entry here.
            if (gathered_.size() == expected_gathered_) {
                for (std::size_t i = 0; i < gathered_.size(); ++i) gathered_[i].resolve(json::Value(i));
                gathered_.clear();
            }
            return;
        }
        // Returning lets go of the call and, with it, its resolver without an answer; the bridge
        // must notice that and answer 500.
        if (call.command == "drop") return;
        call.resolver.not_found();
    }

    void start(std::optional<std::uint16_t> port = std::nullopt, HeadlessLimits limits = {}) {
        // The old bridge must be gone before the new one starts: stopping removes "bridge.json",
        // which would otherwise delete the file just written, and a fixed port has to be free
        // again.
        bridge_.reset();
        auto started = HeadlessBridge::start({.data_directory = dir_.path(),
                                              .port = port,
                                              .security_policy = std::string(kPolicy),
                                              .assets = assets_.view(),
                                              .deliver = [this](Invocation call) { deliver(std::move(call)); },
                                              .limits = limits});
        // An ASSERT leaves only this function. After a failure in SetUp the test body is skipped,
        // but a test that calls start() itself runs on.
        ASSERT_TRUE(started) << started.error().joined();
        bridge_ = std::move(*started);
        auto file = read_file(dir_.path() / "bridge.json", 4096);
        ASSERT_TRUE(file);
        // Read from the file, the way a local tool learns it. After each start the token is a
        // different one, so headers built earlier no longer fit.
        token_ = json::Value::parse(*file)["token"].get<std::string>();
    }

    void SetUp() override { start(); }

    // A new client for each use, so each call has a connection of its own and calls can run from
    // several threads at once.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", bridge_->port());
        c.set_read_timeout(30s);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }
    httplib::Result call(std::string_view command, const std::string& body = "{}") {
        return client().Post("/ipc/" + std::string(command), auth(), body, "application/json");
    }

    // Declared before bridge_ and so destroyed after it: the directory still exists when the
    // bridge removes its file.
    TempDir dir_;
    TestAssets assets_;
    std::unique_ptr<HeadlessBridge> bridge_;
    std::string token_;
    std::atomic<int> delivered_ = 0;
    std::mutex gather_mutex_;
    std::vector<Resolver> gathered_;
    // Set before the first gather call is sent, since workers read it while the calls arrive.
    std::size_t expected_gathered_ = 0;
    std::size_t peak_workers_ = 0;
};

TEST_F(HeadlessBridgeTest, BridgeFileIsPrivateAndGoneAfterStop) {
    const auto path = dir_.path() / "bridge.json";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask also takes in the set-id and sticky bits, so exactly read and write for the owner
    // is accepted.
    EXPECT_EQ(st.st_mode & 07777, 0600);
    auto text = read_file(path, 4096);
    ASSERT_TRUE(text);
    // Compared as text, which fixes the order of the keys and the lack of spaces as well as the
    // values.
    EXPECT_EQ(*text, "{\"port\":" + std::to_string(bridge_->port()) + ",\"token\":\"" + token_ + "\"}");
    EXPECT_THAT(token_, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(bridge_->address(), "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/#token=" + token_);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "bridge.json.tmp"));

    // A channel reaches the page while the bridge serves, and says it cannot once it stopped.
    const Channel channel{3, bridge_->outlet()};
    // No stream is open at this point, so the message is only kept for the next one; that still
    // counts as sent.
    EXPECT_TRUE(channel.send_json_text("1"));
    bridge_->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(channel.send_json_text("2"));
    // A second stop must do nothing, and the destructor will call it a third time.
    bridge_->stop();
    EXPECT_FALSE(client().Get("/"));
}

TEST_F(HeadlessBridgeTest, StaleTemporaryFileNeverHoldsTheToken) {
    bridge_.reset();
    // A .tmp left behind, readable by everyone and held open by someone: the new token must go
    // into a new file, not into that one.
    const auto tmp = dir_.path() / "bridge.json.tmp";
    {
        std::FILE* f = std::fopen(tmp.c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    // Set explicitly because the umask may have taken rights away when the file was created.
    ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
    // This handle keeps the old file's inode alive. Had the bridge written into the existing file
    // or just truncated it, the token could be read here; a new file under the same name leaves
    // the handle with nothing.
    std::FILE* held = std::fopen(tmp.c_str(), "r");
    ASSERT_TRUE(held);
    start();
    char buffer[256];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, held);
    std::fclose(held);
    EXPECT_EQ(n, 0u);
    struct stat st{};
    ASSERT_EQ(::stat((dir_.path() / "bridge.json").c_str(), &st), 0);
    // Also shows that the 0644 of the leftover file was not carried over.
    EXPECT_EQ(st.st_mode & 07777, 0600);
}

TEST_F(HeadlessBridgeTest, RefusedRequestsRunNothing) {
    const std::string port = std::to_string(bridge_->port());
    const std::string own = "http://127.0.0.1:" + port;
    struct Case {
        std::string name;
        httplib::Headers headers;
        int status;
        std::string body;
    };
    const std::string bearer = "Bearer " + token_;
    std::string wrong = token_;
    // Changes one digit and keeps the length and the alphabet, so only a comparison of the value
    // itself can refuse it.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // The case with a foreign origin and no token expects 403 and not 401, which fixes the order
    // of the checks: host and origin first, then the token.
    const std::vector<Case> cases = {
        {"no token", {}, 401, "\"The bridge token is missing or wrong\""},
        {"wrong token", {{"Authorization", "Bearer " + wrong}}, 401, "\"The bridge token is missing or wrong\""},
        {"token without scheme", {{"Authorization", token_}}, 401, "\"The bridge token is missing or wrong\""},
        {"token with a tail", {{"Authorization", bearer + "0"}}, 401, "\"The bridge token is missing or wrong\""},
        {"foreign origin",
         {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
         403,
         "\"Requests from another origin are refused\""},
        {"origin on another port",
         {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:1"}},
         403,
         "\"Requests from another origin are refused\""},
        {"null origin",
         {{"Authorization", bearer}, {"Origin", "null"}},
         403,
         "\"Requests from another origin are refused\""},
        {"foreign origin without token",
         {{"Origin", "http://evil.example"}},
         403,
         "\"Requests from another origin are refused\""},
        {"rebound host name",
         {{"Authorization", bearer}, {"Host", "evil.example:" + port}},
         403,
         "\"This server answers only requests to 127.0.0.1:" + port + "\""},
        {"localhost",
         {{"Authorization", bearer}, {"Host", "localhost:" + port}},
         403,
         "\"This server answers only requests to 127.0.0.1:" + port + "\""},
        {"own origin", {{"Authorization", bearer}, {"Origin", own}}, 200, "{\"a\":1}"},
        {"no origin", {{"Authorization", bearer}}, 200, "{\"a\":1}"},
        {"scheme in lower case", {{"Authorization", "bearer " + token_}}, 200, "{\"a\":1}"},
    };
    for (const auto& c : cases) {
        // The counter runs on through all cases, so each one looks at the difference: one more for
        // a 200, none for a refusal.
        const int before = delivered_;
        auto res = client().Post("/ipc/echo", c.headers, "{\"a\":1}", "application/json");
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(res->body, c.body) << c.name;
        EXPECT_EQ(delivered_ - before, c.status == 200 ? 1 : 0) << c.name;
    }

    auto events = client().Get("/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
    // The page needs no token, but the origin check applies to it all the same.
    auto foreign_page = client().Get("/", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign_page);
    EXPECT_EQ(foreign_page->status, 403);
}

TEST_F(HeadlessBridgeTest, AnswersByKind) {
    struct Case {
        std::string command;
        std::string body;
        int status;
        std::string answer;
    };
    // An empty or blank body stands for {}. The broken text {"id": is six characters long and ends
    // where a value should begin, hence "column 6". [1,2] is valid JSON but not an object, so it
    // has its own message.
    const std::vector<Case> cases = {
        {"echo", R"({"id":"p1","ids":[1,2],"text":"Карта"})", 200, R"({"id":"p1","ids":[1,2],"text":"Карта"})"},
        {"echo", "", 200, "{}"},
        {"echo", " \n", 200, "{}"},
        {"echo", R"({"id":)", 400,
         "\"The call's arguments are not valid JSON: EOF while parsing a value at line 1 column 6\""},
        {"echo", R"([1,2])", 400, "\"The call's arguments must be a JSON object\""},
        {"fail", "{}", 400, "\"Папка проекта недоступна: No such file or directory\""},
        {"list_projectz", "{}", 404, "\"Command list_projectz not found\""},
        {"drop", "{}", 500, "\"Command drop ended without an answer\""},
    };
    for (const auto& c : cases) {
        auto res = call(c.command, c.body);
        ASSERT_TRUE(res) << c.command << " " << c.body;
        EXPECT_EQ(res->status, c.status) << c.command << " " << c.body;
        EXPECT_EQ(res->body, c.answer) << c.command << " " << c.body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.command;
    }
    // Invalid JSON never reaches the deliverer.
    const int before = delivered_;
    EXPECT_EQ(call("echo", "{\"a\":tru}")->status, 400);
    EXPECT_EQ(delivered_, before);
}

TEST_F(HeadlessBridgeTest, RawBytesBothWays) {
    std::string bytes;
    // Covers each byte value once, including NUL, CR and LF, so any handling of the body as text
    // would show.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    bytes += bytes;
    auto res = client().Post("/ipc/echo", auth(), bytes, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res->body, bytes);
}

TEST_F(HeadlessBridgeTest, BodyOverTheLimitIsRefusedUnread) {
    // One byte past the limit: 67108865 bytes.
    const std::string body(kMaxRequestBody + 1, 'x');
    auto res = client().Post("/ipc/echo", auth(), body, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, "\"The request body is larger than 64 MiB\"");
    EXPECT_EQ(delivered_, 0);
    // The limit itself is allowed.
    auto at_limit = client().Post("/ipc/echo", auth(), std::string(kMaxRequestBody, 'y'), "application/octet-stream");
    ASSERT_TRUE(at_limit);
    // The limit is inclusive: exactly 67108864 bytes are delivered and echoed back whole.
    EXPECT_EQ(at_limit->status, 200);
    EXPECT_EQ(at_limit->body.size(), kMaxRequestBody);
}

TEST_F(HeadlessBridgeTest, HeadsAreJudgedBeforeAnyBodyByte) {
    // Only the head is sent: every refusal must come without the body, however large it was
    // announced, and the connection then ends.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
    const std::string bearer = "Authorization: Bearer " + token_ + "\r\n";
    struct Case {
        std::string name;
        std::string head;
        int status;
        std::string body;
    };
    // The order of the checks shows in the answers: a gibibyte without a token gets 401, and only
    // with the token does the size lead to 413. The chunk size 4000001 is hexadecimal for
    // 67108865, one byte over the limit, and is refused before any of its data is sent. The last
    // case never sends the blank line, and its filler alone is as long as the largest head
    // allowed.
    const std::vector<Case> cases = {
        {"chunked without a token", "POST /ipc/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 401,
         "\"The bridge token is missing or wrong\""},
        {"a gibibyte without a token", "POST /ipc/echo HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", 401,
         "\"The bridge token is missing or wrong\""},
        {"waiting for continue without a token",
         "POST /ipc/echo HTTP/1.1\r\n" + host + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n", 401,
         "\"The bridge token is missing or wrong\""},
        {"chunked from a foreign origin",
         "POST /ipc/echo HTTP/1.1\r\n" + host + bearer +
             "Origin: http://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n",
         403, "\"Requests from another origin are refused\""},
        {"rebound host", "POST /ipc/echo HTTP/1.1\r\nHost: evil.example\r\n" + bearer + "Content-Length: 5\r\n\r\n",
         403, "\"This server answers only requests to 127.0.0.1:" + std::to_string(bridge_->port()) + "\""},
        {"over the limit with a token",
         "POST /ipc/echo HTTP/1.1\r\n" + host + bearer + "Content-Length: " + std::to_string(kMaxRequestBody + 1) +
             "\r\n\r\n",
         413, "\"The request body is larger than 64 MiB\""},
        {"chunk announced over the limit",
         "POST /ipc/echo HTTP/1.1\r\n" + host + bearer + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", 413,
         "\"The request body is larger than 64 MiB\""},
        {"length and chunked at once",
         "POST /ipc/echo HTTP/1.1\r\n" + host + bearer + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "\"The request could not be read\""},
        {"no such route", "PUT /ipc/echo HTTP/1.1\r\n" + host + bearer + "Content-Length: 5\r\n\r\n", 404,
         "\"Not found\""},
        {"a head without end", "GET / HTTP/1.1\r\n" + host + "X-Filler: " + std::string(kMaxRequestHead, 'a'), 400,
         "\"The request could not be read\""},
    };
    for (const auto& c : cases) {
        // Each case needs a new connection because the refusal ends it: bytes of an unread body
        // could not be told from a next request.
        RawConnection connection(bridge_->port());
        ASSERT_TRUE(connection.send(c.head)) << c.name;
        auto response = connection.response();
        EXPECT_EQ(response.status, c.status) << c.name << "\n" << response.head;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_THAT(response.head, ::testing::HasSubstr("Connection: close\r\n")) << c.name;
        EXPECT_TRUE(connection.closed_by_server()) << c.name;
    }
    EXPECT_EQ(delivered_, 0);
}

TEST_F(HeadlessBridgeTest, BodiesArriveInPiecesUpToTheLimit) {
    // Ends after a complete header line but without the blank line, so each use can add its own
    // headers and then close the head.
    const std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
                             "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Type: application/octet-stream\r\n";
    {
        // Chunks split anywhere, then a second request on the same connection.
        RawConnection connection(bridge_->port());
        // The cuts fall inside a size line, inside chunk data and before the last blank line. The
        // sizes are 5 for "hello" and 3 for " ab", with the extension ";x=y" to be ignored, so the
        // body is "hello ab".
        for (const std::string& piece :
             {head + "Transfer-Encoding: chunked\r\n\r\n5", std::string("\r\nhel"), std::string("lo\r\n3;x=y\r\n a"),
              std::string("b\r\n0\r\n"), std::string("\r\n")}) {
            ASSERT_TRUE(connection.send(piece));
            // Makes it likely that the pieces reach the server in separate reads. TCP does not
            // promise that, but the result must be the same either way.
            std::this_thread::sleep_for(2ms);
        }
        auto response = connection.response();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "hello ab");
        // Works only if the server took exactly the chunked body, final blank line included; a
        // byte too many or too few would spoil this request's head.
        ASSERT_TRUE(connection.send(head + "Content-Length: 3\r\n\r\nxyz"));
        EXPECT_EQ(connection.response().body, "xyz");
    }
    {
        // The body waits for "100 Continue", which only an admitted head gets.
        RawConnection connection(bridge_->port());
        ASSERT_TRUE(connection.send(head + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
        EXPECT_EQ(connection.response().status, 100);
        ASSERT_TRUE(connection.send("data"));
        auto response = connection.response();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "data");
    }
    // A chunked body may reach the limit, never pass it.
    const std::string mebibyte(std::size_t{1} << 20, 'm');
    std::string chunks;
    // 100000 is hexadecimal for one MiB, so the 64 chunks add up to exactly kMaxRequestBody.
    for (std::size_t i = 0; i < kMaxRequestBody >> 20; ++i) chunks += "100000\r\n" + mebibyte + "\r\n";
    for (bool over : {false, true}) {
        RawConnection connection(bridge_->port());
        // The second round adds a single byte in a chunk of its own. Each chunk is small enough,
        // so the server has to check the running total and not just the size announced for one
        // chunk.
        ASSERT_TRUE(connection.send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunks +
                                    (over ? "1\r\nx\r\n0\r\n\r\n" : "0\r\n\r\n")));
        auto response = connection.response();
        EXPECT_EQ(response.status, over ? 413 : 200);
        if (over) EXPECT_EQ(response.body, "\"The request body is larger than 64 MiB\"");
        else EXPECT_EQ(response.body.size(), kMaxRequestBody);
    }
    // "hello ab", "xyz", "data" and the body at the limit; the one that passed it was not
    // delivered.
    EXPECT_EQ(delivered_, 4);
}

TEST_F(HeadlessBridgeTest, SlowAndIdleClientsCannotStopAGoodCall) {
    // Idle ones send nothing; slow ones have begun a head and trickle it.
    const std::string partial =
        "POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
    std::vector<std::unique_ptr<RawConnection>> idle, slow;
    // Sixty waiting connections stay far below the default cap of 1024, so none has to give way.
    for (int i = 0; i < 30; ++i) {
        idle.push_back(std::make_unique<RawConnection>(bridge_->port()));
        slow.push_back(std::make_unique<RawConnection>(bridge_->port()));
        ASSERT_TRUE(slow.back()->send(partial));
    }
    EventReader events(bridge_->port(), token_);
    for (int round = 0; round < 3; ++round) {
        // Whole header lines without the blank line at the end, so these heads keep growing and
        // are never complete.
        for (auto& connection : slow) ASSERT_TRUE(connection->send("X-Slow: 1\r\n"));
        auto res = call("echo", R"({"round":)" + std::to_string(round) + "}");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, R"({"round":)" + std::to_string(round) + "}");
    }
    // Within the limits nobody was cut.
    for (auto& connection : slow) EXPECT_FALSE(connection->closed_by_server(0ms));
    // A wait of 0 ms looks only at this moment. The idle ones must be checked before their default
    // timeout of 5 s, so the rounds above have to stay quick.
    for (auto& connection : idle) EXPECT_FALSE(connection->closed_by_server(0ms));
}

TEST_F(HeadlessBridgeTest, RequestsMustArriveWithinTheirDeadline) {
    start(std::nullopt, {.request_deadline = 300ms, .idle_timeout = 200ms});
    RawConnection idle(bridge_->port());
    RawConnection slow(bridge_->port());
    // Taken before the first byte is sent, so the time measured from here cannot be shorter than
    // the deadline the server counts from that byte.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.send("POST /ipc/echo HTTP/1.1\r\n"));
    // One header byte every 20 ms would keep it alive for ever without a deadline for the whole.
    bool cut = false;
    // Gives up after 500 rounds of 20 ms, about 10 s, so a server without a deadline fails the
    // test instead of holding it for ever.
    for (int i = 0; i < 500 && !cut; ++i) {
        // The wait inside closed_by_server also sets the pace of the trickle. Either sign will do:
        // the send fails, or the connection is seen to end.
        cut = !slow.send("X") || slow.closed_by_server(20ms);
    }
    EXPECT_TRUE(cut);
    // Being cut off too early would be wrong as well, since slow but honest clients are owed the
    // full deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_EQ(call("echo", "{}")->status, 200);
    // Only the good call was delivered; the unfinished request never got that far.
    EXPECT_EQ(delivered_, 1);
}

TEST_F(HeadlessBridgeTest, OldestWaitingConnectionsGiveWayToNewOnes) {
    struct Case {
        std::string name;
        HeadlessLimits limits;
    };
    // The cap on connections still sending, and the one the descriptor limit sets.
    for (const auto& c : {Case{"sending", {.max_sending = 8}}, Case{"descriptors", {.max_connections = 10}}}) {
        // Starts a new bridge for each case, so connections of the first case do not count towards
        // the second.
        start(std::nullopt, c.limits);
        std::vector<std::unique_ptr<RawConnection>> crowd;
        for (int i = 0; i < 20; ++i) {
            crowd.push_back(std::make_unique<RawConnection>(bridge_->port()));
            // Accepted in this order, so the oldest are the first ones.
            ASSERT_TRUE(crowd.back()->send("G"));
            std::this_thread::sleep_for(2ms);
        }
        // Comes from one more connection while the crowd is at the cap, so it can be served only
        // if an older one gives way.
        auto res = call("echo", R"({"a":1})");
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->body, R"({"a":1})") << c.name;
        // Of 20 connections, a cap of 10 pushes out the first 10 and a cap of 8 the first 12, and
        // the call above may push out one more. Checking 0 to 9 as closed and 15 to 19 as open
        // holds for both caps; those between are left unchecked.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(crowd[i]->closed_by_server()) << c.name << " " << i;
        for (int i = 15; i < 20; ++i) EXPECT_FALSE(crowd[i]->closed_by_server(0ms)) << c.name << " " << i;
    }
}

TEST_F(HeadlessBridgeTest, IdleWorkersRetireAfterABurst) {
    // Ten times more calls than threads. The fortieth call arrives only if a waiting call does not
    // keep its worker, so this would get stuck if one did.
    start(std::nullopt, {.max_workers = 4, .worker_idle = 50ms});
    constexpr std::size_t kCalls = 40;
    expected_gathered_ = kCalls;
    std::vector<std::thread> threads;
    std::atomic<int> answered = 0;
    threads.reserve(kCalls);
    for (std::size_t i = 0; i < kCalls; ++i)
        threads.emplace_back([&] {
            if (auto res = call("gather"); res && res->status == 200) ++answered;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, static_cast<int>(kCalls));
    EXPECT_GE(peak_workers_, 1u);
    // The peak was recorded during the deliveries; the joins above make it safe to read here
    // without the lock.
    EXPECT_LE(peak_workers_, 4u);
    // Looks every 10 ms for up to 10 s instead of sleeping a fixed time, so a slow machine does
    // not fail and a fast one does not wait.
    for (int i = 0; i < 1000 && bridge_->worker_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bridge_->worker_threads(), 0u);
    // A retired pool starts again on the next call.
    EXPECT_EQ(call("echo", "{}")->status, 200);
}

TEST_F(HeadlessBridgeTest, ChildrenInheritNoneOfTheBridgesDescriptors) {
    // A connection and a stream accepted, then a child started with no care for descriptors
    // at all: only what was opened without close-on-exec may reach it.
    RawConnection connection(bridge_->port());
    // The head is left unfinished so that the accepted connection is still open on the server's
    // side when the child starts.
    ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n"));
    EventReader events(bridge_->port(), token_);
    ASSERT_EQ(events.status(), 200);
    // Opened without O_CLOEXEC on purpose. The child must list it; otherwise the checks that other
    // descriptors are absent would also pass with a probe that reports nothing.
    UniqueFd sentinel(::open("/dev/null", O_RDONLY));

    std::set<std::string> bridge_sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Bridge and test share one process, so both ends of each connection are listed here. Only
        // the server's ends and the listening socket have the bridge's port as their local port;
        // the client's ends have it as the peer's. getsockname fails for descriptors that are not
        // sockets, which skips them.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == bridge_->port())
            bridge_sockets.insert(std::filesystem::read_symlink(entry.path()).string());
    }
    // The listening socket and the two accepted ones.
    EXPECT_GE(bridge_sockets.size(), 3u);

    const auto out = dir_.path() / "fds";
    std::string arg = out.string();
    // A writable copy, since argv takes char* and a string literal is const.
    char program[] = MIRROWLANE_DESCRIPTOR_PROBE;
    char* argv[] = {program, arg.data(), nullptr};
    pid_t pid = 0;
    // Without file actions or attributes the child inherits each descriptor that lacks
    // close-on-exec. posix_spawn returns the error number itself and does not report through
    // errno.
    ASSERT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    auto listed = read_file(out, 1 << 20);
    ASSERT_TRUE(listed);
    std::set<std::string> targets;
    std::istringstream lines(*listed);
    // Each line holds a descriptor number and its target. Only the targets are kept:
    // "socket:[inode]" names the same socket in both processes.
    for (std::string number, target; lines >> number >> target;) targets.insert(target);
    EXPECT_TRUE(targets.contains("/dev/null")) << *listed;
    for (const auto& socket : bridge_sockets) EXPECT_FALSE(targets.contains(socket)) << socket << "\n" << *listed;
    // The epoll and eventfd links carry no number, so one left inheritable by anything in this
    // process would fail here.
    EXPECT_FALSE(targets.contains("anon_inode:[eventpoll]")) << *listed;
    EXPECT_FALSE(targets.contains("anon_inode:[eventfd]")) << *listed;
}

TEST_F(HeadlessBridgeTest, EventsAndChannelsArriveInSendOrder) {
    EventReader events(bridge_->port(), token_);
    ASSERT_EQ(events.status(), 200);
    // The arguments name "id" first, but the event below has "error" first: the JSON value is
    // written out with its keys in sorted order.
    ASSERT_EQ(call("emit", R"({"id":"p1","error":null})")->status, 200);
    auto streamed = call("stream", R"({"onProgress":{"__channel":7},"count":3})");
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->body, "\"done\"");
    // Sent only after the stream call has answered, and that answer follows its last message, so
    // this event has a fixed place behind the three.
    ASSERT_EQ(call("emit", R"({"id":null,"error":"Файл карты превышает 12 МиБ"})")->status, 200);
    // The newline is escaped in the JSON text; a bare one would split the message in two on a
    // stream that ends each message with a newline.
    bridge_->outlet()->channel(9, json::to_text(json::Value("a\nb")));
    EXPECT_THAT(events.lines(6),
                ::testing::ElementsAre(
                    R"({"event":"mirrowlane-import","payload":{"error":null,"id":"p1"}})",
                    R"({"channel":7,"message":{"percent":0}})", R"({"channel":7,"message":{"percent":1}})",
                    R"({"channel":7,"message":{"percent":2}})",
                    R"({"event":"mirrowlane-import","payload":{"error":"Файл карты превышает 12 МиБ","id":null}})",
                    R"({"channel":9,"message":"a\nb"})"));
}

TEST_F(HeadlessBridgeTest, LongChannelStreamsKeepTheirOrder) {
    EventReader events(bridge_->port(), token_);
    // The same number stands in the two request bodies as text, so change all three together.
    constexpr int kCount = 2000;
    // Two calls stream at once; each channel's own messages must stay in order.
    std::thread other(
        [&] { EXPECT_EQ(call("stream", R"({"onProgress":{"__channel":2},"count":2000})")->status, 200); });
    EXPECT_EQ(call("stream", R"({"onProgress":{"__channel":1},"count":2000})")->status, 200);
    other.join();
    auto lines = events.lines(2 * kCount);
    ASSERT_EQ(lines.size(), 2u * kCount);
    // Indexed by channel number, with slot 0 unused. It holds the next percent due on channels 1
    // and 2.
    int next[3] = {0, 0, 0};
    for (const auto& line : lines) {
        auto value = json::Value::parse(line);
        const auto channel = value["channel"].get<int>();
        // Must end the test on any other channel, since the number is the array index in the next
        // check.
        ASSERT_TRUE(channel == 1 || channel == 2) << line;
        // The channels may mix in any way, but each must count 0, 1, 2 and so on, which catches
        // lost, doubled and swapped messages.
        EXPECT_EQ(value["message"]["percent"].get<int>(), next[channel]++) << line;
    }
}

TEST_F(HeadlessBridgeTest, MessagesWithoutStreamWaitForTheNextOne) {
    const auto& outlet = *bridge_->outlet();
    // Sends 1030 messages numbered 0 to 1029 with no stream open. 1024 are kept, so 0 to 5 are
    // dropped and the first to arrive is 6. They are tiny, so the count is the limit that applies
    // and not kPendingBytes.
    for (std::size_t i = 0; i < kPendingMessages + 6; ++i) outlet.event("tick", std::to_string(i));
    {
        EventReader first(bridge_->port(), token_);
        auto lines = first.lines(kPendingMessages);
        ASSERT_EQ(lines.size(), kPendingMessages);
        // The oldest give way.
        EXPECT_EQ(lines.front(), R"({"event":"tick","payload":6})");
        EXPECT_EQ(lines.back(), "{\"event\":\"tick\",\"payload\":" + std::to_string(kPendingMessages + 5) + "}");
    }
    // Every open stream gets every message.
    EventReader a(bridge_->port(), token_);
    EventReader b(bridge_->port(), token_);
    outlet.channel(3, "[]");
    // A single line also shows that the backlog went to the first stream only and is not sent
    // again to later ones.
    EXPECT_THAT(a.lines(1), ::testing::ElementsAre(R"({"channel":3,"message":[]})"));
    EXPECT_THAT(b.lines(1), ::testing::ElementsAre(R"({"channel":3,"message":[]})"));
}

TEST_F(HeadlessBridgeTest, StreamOfAClosedPageIsDroppedQuietly) {
    // A reloaded page leaves its stream behind; writing into the closed connection must not take
    // the program down, and the new page's stream keeps getting everything.
    std::optional<EventReader> old_page(std::in_place, bridge_->port(), token_);
    // Closes the reader's connection in the middle of the test, which is why it is held in an
    // optional.
    old_page.reset();
    EventReader new_page(bridge_->port(), token_);
    for (int i = 0; i < 20; ++i) {
        bridge_->outlet()->event("tick", std::to_string(i));
        // Spreads the writes out, so that some can come after the system has reported the closed
        // connection and not all go out in one batch.
        std::this_thread::sleep_for(2ms);
    }
    auto lines = new_page.lines(20);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back(), R"({"event":"tick","payload":19})");
    EXPECT_EQ(call("echo", "{}")->status, 200);
}

TEST_F(HeadlessBridgeTest, ManyCallsWaitAtOnce) {
    // More waiting calls than a fixed small pool has threads, beside an open stream: all must be
    // taken before any can be answered.
    constexpr std::size_t kCalls = 40;
    // No call is answered before the fortieth is delivered, so a bridge that kept one of too few
    // threads busy per waiting call would never get there.
    expected_gathered_ = kCalls;
    EventReader events(bridge_->port(), token_);
    std::vector<std::thread> threads;
    std::vector<int> statuses(kCalls, 0);
    threads.reserve(kCalls);
    for (std::size_t i = 0; i < kCalls; ++i)
        threads.emplace_back([&, i] {
            auto res = call("gather");
            // Each thread writes only its own element of a vector that has its full size already,
            // so no lock is needed; the joins come before the read.
            statuses[i] = res ? res->status : -1;
        });
    for (auto& t : threads) t.join();
    EXPECT_THAT(statuses, ::testing::Each(200)) << "delivered " << delivered_;
    EXPECT_EQ(call("echo", R"({"after":true})")->body, R"({"after":true})");
}

TEST_F(HeadlessBridgeTest, StopReleasesWaitingCallsAndStreams) {
    // Far more than the single call made here, so it stays unanswered until the bridge stops.
    expected_gathered_ = 1000;
    EventReader events(bridge_->port(), token_);
    int status = 0;
    std::string body;
    std::thread caller([&] {
        auto res = call("gather");
        if (res) status = res->status, body = res->body;
    });
    while (delivered_ == 0) std::this_thread::sleep_for(1ms);
    bridge_->stop();
    // The caller's thread writes status and body without a lock, so they may be read only after
    // this join.
    caller.join();
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body, "\"The program is stopping\"");
    EXPECT_TRUE(events.wait_end());
    // A late answer and a late message go nowhere, harmlessly.
    std::lock_guard lock(gather_mutex_);
    // The call has already been answered with 503; the copy of its resolver kept here must cope
    // with coming second.
    gathered_.front().resolve(json::Value(1));
    bridge_->outlet()->event("late", "null");
}

TEST_F(HeadlessBridgeTest, ServesTheFrontEnd) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(bridge_->port());
    // The given policy with two changes: the bridge's origin at the end of connect-src, and a
    // script-src with 'self' and the hash from the assets added at the end.
    const std::string policy =
        "default-src 'self'; connect-src ipc: http://ipc.localhost " + origin +
        "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self'; script-src 'self' "
        "'sha256-abc='";
    const std::string page(TestAssets::kPage);
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string cache;
        std::string body;
    };
    // A path without an extension, such as /projects/p1, gets the page so that the front-end can
    // do its own routing, while a missing .js gets 404 and not HTML. Files under /assets/ may be
    // cached for a year (31536000 s) because their names change with their content; the page and
    // the icon keep their names and are checked again each time.
    const std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8", "no-cache", page},
        {"/index.html", 200, "text/html; charset=utf-8", "no-cache", page},
        {"/projects/p1", 200, "text/html; charset=utf-8", "no-cache", page},
        {"/?x=1", 200, "text/html; charset=utf-8", "no-cache", page},
        {"/assets/app-1a2b.js", 200, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
         std::string(TestAssets::kScript)},
        {"/favicon.svg", 200, "image/svg+xml", "no-cache", std::string(TestAssets::kIcon)},
        {"/assets/gone-9f9f.js", 404, "application/json", "no-store", "\"Not found\""},
    };
    for (const auto& c : cases) {
        auto res = client().Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
        EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache) << c.path;
        // Expected on the 404 as well, not only on files that were found.
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"), policy) << c.path;
        // The table holds brotli data, but what the client ends up with must be the plain text.
        EXPECT_EQ(res->body, c.body) << c.path;
    }
}

TEST_F(HeadlessBridgeTest, GivenPortIsUsedAndABusyOneFails) {
    const auto port = bridge_->port();
    // Same directory and same port as the running bridge, so the start has to fail at listening.
    auto second = HeadlessBridge::start({.data_directory = dir_.path(),
                                         .port = port,
                                         .security_policy = std::string(kPolicy),
                                         .deliver = [](Invocation) {}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().joined(),
              "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    // Frees the port first; the start after it then shows that the port can be taken again at
    // once, although connections were served on it.
    bridge_.reset();
    start(port);
    EXPECT_EQ(bridge_->port(), port);
    EXPECT_EQ(call("echo", "{}")->status, 200);
}

TEST_F(HeadlessBridgeTest, MissingDataDirectoryFailsTheStart) {
    // The directory is not created beforehand, and the start must report that instead of creating
    // it.
    auto started = HeadlessBridge::start({.data_directory = dir_.path() / "absent",
                                          .security_policy = std::string(kPolicy),
                                          .deliver = [](Invocation) {}});
    ASSERT_FALSE(started);
    // Only the beginning is compared, because the system's reason follows it.
    EXPECT_THAT(started.error().joined(),
                ::testing::StartsWith("Cannot write " + (dir_.path() / "absent" / "bridge.json").string() + ": "));
}

TEST(BridgePort, ParsesDecimalPortsOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    // 65536 is one past the range and would become 0 if it were cut to 16 bits; the twenty nines
    // do not fit into 64 bits either. Spaces, signs and a 0x prefix are refused, since the whole
    // text must be decimal digits.
    for (auto [text, port] : std::initializer_list<Case>{{"1", 1},
                                                         {"8080", 8080},
                                                         {"65535", 65535},
                                                         {"0", std::nullopt},
                                                         {"65536", std::nullopt},
                                                         {"", std::nullopt},
                                                         {" 80", std::nullopt},
                                                         {"80 ", std::nullopt},
                                                         {"+80", std::nullopt},
                                                         {"-1", std::nullopt},
                                                         {"0x50", std::nullopt},
                                                         {"http", std::nullopt},
                                                         {"99999999999999999999", std::nullopt}}) {
        auto parsed = parse_bridge_port(text);
        if (port) {
            ASSERT_TRUE(parsed) << text;
            EXPECT_EQ(*parsed, *port);
        } else {
            ASSERT_FALSE(parsed) << text;
            // The message repeats the text as given, so an empty value or a stray space can be
            // seen between the quotes.
            EXPECT_EQ(parsed.error().joined(),
                      "MIRROWLANE_BRIDGE_PORT is \"" + std::string(text) + "\", not a port number from 1 to 65535");
        }
    }
}

}  // namespace
}  // namespace mirrowlane::platform
