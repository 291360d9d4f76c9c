/*
 * Runs the HTTP client end to end over loopback sockets and compares what crossed the wire, or
 * what came back, with exact values. Most tests start a cpp-httplib server on a free port,
 * register handlers before starting it, and send through a client built for the test; where the
 * literal request bytes matter, a bare socket server records them instead. Handlers run on server
 * threads, so results they share with the test body pass through a mutex, an atomic or a one-shot
 * flag. Tests that hold a response open depend on that flag being raised before the server is
 * destroyed, because its destructor waits for running handlers. Connection reuse is observed
 * through the client's port number as the server sees it.
 */
#include "platform/http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/test_certificate.hpp"

namespace mirrowlane::platform::http {
namespace {

using namespace std::chrono_literals;

// A real HTTP server on a free loopback port, for the length of one test.
class Loopback {
public:
    // The server comes in as a pointer to the base class so that the TLS test can pass an
    // SSLServer while the other tests take the plain default.
    explicit Loopback(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {}
    // Stopping makes listen_after_bind() return, which the join then waits for. That return also
    // waits for handlers still running, so a handler blocked on a Signal holds up the destructor
    // until the flag is raised or its wait runs out. The joinable check covers a server that was
    // never started.
    ~Loopback() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    httplib::Server& server() { return *server_; }

    // Binding comes before the thread starts, so the port is known to url() as soon as this
    // returns. The loop then holds the caller until the server reports that it is running;
    // otherwise a short test could reach the destructor's stop() before listening had begun.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        // A failed bind gives a negative port. The assertion leaves only this method, before the
        // thread is made, so the destructor finds nothing to join.
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }

    int port() const { return port_; }
    std::string url(std::string_view path, std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

Client make_client(ClientSettings settings = {}) {
    auto client = Client::create(std::move(settings));
    if (!client) ADD_FAILURE() << client.error().joined();
    return std::move(*client);
}

// A one-shot flag that a test thread and a server thread meet on.
class Signal {
public:
    // The flag changes under the mutex, so a waiter that has just tested it and is about to sleep
    // cannot miss the notification. It is never lowered again: later waits return at once, and
    // raising it twice does no harm.
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    // Returns false only when the limit passes with the flag still down. The predicate makes a
    // raise that came before the wait count, and sends spurious wake-ups back to sleep.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// Takes one connection on a free loopback port and keeps the exact bytes of the request
// (head and Content-Length body); cpp-httplib would tidy them up before a test saw them.
class RawServer {
public:
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns: the kernel queues the connection until serve() accepts it.
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one;
        // getsockname() reads the choice back below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            ADD_FAILURE() << "raw server";
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes an accept() that no client ever answered, so the join
    // cannot hang on an unused server. The descriptor is closed only after the join, while no
    // thread can still be using it.
    ~RawServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int port() const { return port_; }
    // The request as received; call after the exchange.
    std::string request() {
        // Joining waits until serve() has read the request and sent its answer, which is why
        // request_ needs no lock. It blocks for as long as no client has connected.
        thread_.join();
        // An empty thread takes the place of the joined one, so the destructor, or a second call
        // of this method, still has something it may join.
        thread_ = std::thread([] {});
        return request_;
    }

private:
    // Reads until the head and the declared body are complete, then answers and closes. The answer
    // has to wait for the whole body: closing with unread bytes in the socket could reset the
    // connection before the client has read its reply.
    void serve() {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        char chunk[4096];
        // npos stands for "length not known yet". It keeps the loop reading until the blank line
        // after the head turns up, and it marks that the length still has to be worked out.
        std::size_t wanted = std::string::npos;
        while (request_.size() < wanted) {
            const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            // A peer that closes early, or a receive error, ends the reading with whatever has
            // arrived; the answer is attempted all the same.
            if (got <= 0) break;
            request_.append(chunk, static_cast<std::size_t>(got));
            if (const auto end = request_.find("\r\n\r\n"); end != std::string::npos && wanted == std::string::npos) {
                std::size_t body = 0;
                // The position must lie before the end of the head, so the same text inside a body
                // is not taken for the field. The 16 skips "Content-Length: ", and stoul stops at
                // the carriage return. A head whose blank line starts at offset 60 with a length
                // of 11 gives 60 + 4 + 11 = 75 bytes wanted; without the field it gives 64.
                if (const auto at = request_.find("Content-Length: "); at != std::string::npos && at < end)
                    body = std::stoul(request_.substr(at + 16));
                wanted = end + 4 + body;
            }
        }
        ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    std::string answer_;
    // Written by the serving thread alone, and read by the test only after that thread has been
    // joined.
    std::string request_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpClient, RequestCarriesExactlyWhatTheCallerGave) {
    struct Case {
        Request request;
        std::string_view head;  // between the Host field and the body
    };
    // The explicit length keeps the zero byte: built from the literal alone, the string would end
    // after six characters. The 11 bytes are six before the zero, then the zero, CR, LF, the quote
    // and the brace.
    const std::string binary("{\"a\":\"\0\r\n\"}", 11);
    // The URLs hold only a path, because the port is not known until each case has its server. The
    // first case repeats X-Token around another field to show that order and duplicates survive,
    // and expects the empty field as "X-Empty:" with no space after the colon. The second POST
    // shows that a missing body is still declared as length 0.
    const Case cases[] = {
        {{.url = "/hello", .headers = {{"X-Token", "abc"}, {"X-Empty", ""}, {"X-Token", "again"}}},
         "X-Token: abc\r\nX-Empty:\r\nX-Token: again\r\n\r\n"},
        {json_request(Method::post, "/hello", binary), "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n"},
        {{.method = Method::post, .url = "/hello"}, "Content-Length: 0\r\n\r\n"},
        // No default Accept, User-Agent or Expect, whatever the body's size.
        {{.method = Method::put, .url = "/hello", .body = std::string(70'000, 'x')}, "Content-Length: 70000\r\n\r\n"},
    };
    const Client client = make_client();
    for (const Case& c : cases) {
        // Each case needs a fresh server, since one accepts a single connection and then closes
        // it.
        RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        Request request = c.request;
        request.url = server.url(request.url);
        auto response = client.send(request);
        ASSERT_TRUE(response) << response.error().joined();
        EXPECT_EQ(response->body, "ok");
        // Only the three methods used in the cases are told apart; a case with another method
        // would need its own branch here, or it would be expected as PUT.
        const std::string method(c.request.method == Method::get    ? "GET"
                                 : c.request.method == Method::post ? "POST"
                                                                    : "PUT");
        std::string expected = method + " /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
        expected += std::string(c.head) + c.request.body;
        // Comparing the whole request, rather than looking for single fields, makes an extra
        // default header or a changed order fail the test.
        EXPECT_EQ(server.request(), expected);
    }
}

TEST(HttpClient, GetHandsBackStatusHeadersAndBodyExactly) {
    Loopback loopback;
    // Fourteen bytes with a zero, a line break and 0xFF, which is not valid UTF-8: a body handled
    // as a C string or as text anywhere on the way would come back changed.
    const std::string body("binary\0body\r\n\xff", 14);
    loopback.server().Get("/hello", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 203;
        response.set_header("X-One", "1");
        // Setting the same name twice adds a second field instead of replacing the first, so the
        // answer carries two cookies for find_all() to return in order.
        response.set_header("Set-Cookie", "a=1");
        response.set_header("Set-Cookie", "b=2");
        response.set_content(body, "application/octet-stream");
    });
    loopback.start();

    const Client client = make_client();
    auto response = client.send({.url = loopback.url("/hello")});
    ASSERT_TRUE(response) << response.error().joined();
    EXPECT_EQ(response->status, 203);
    EXPECT_EQ(response->body, body);
    // The names looked up differ in case from those the server set, so these lines check the
    // case-insensitive comparison along with the values.
    EXPECT_EQ(response->headers.find("x-one"), "1");
    EXPECT_EQ(response->headers.find("CONTENT-TYPE"), "application/octet-stream");
    EXPECT_EQ(response->headers.find_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(response->headers.find("X-Missing"), std::nullopt);
}

TEST(HttpClient, MethodsSendTheirBodiesByteForByte) {
    Loopback loopback;
    struct Seen {
        std::string method, body, content_type, content_length;
    };
    std::mutex mutex;
    Seen seen;
    auto record = [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        // "none" keeps an absent Content-Length apart from a declared "0": the bodiless POST must
        // send the zero, while the bodiless GET and DELETE must send no length at all.
        seen = {request.method, request.body, request.get_header_value("Content-Type"),
                request.has_header("Content-Length") ? request.get_header_value("Content-Length") : "none"};
        response.set_content(request.method == "HEAD" ? "" : "answer", "text/plain");
    };
    loopback.server().Get("/m", record).Post("/m", record).Put("/m", record).Patch("/m", record).Delete("/m", record);
    loopback.start();

    const std::string bytes("{\"a\":\"\0\r\n\"}", 11);
    struct Case {
        Request request;
        Seen expected;
    };
    // The form case walks through the encoding: a space becomes "+", the separators inside a value
    // become %26 and %3D, "é" becomes its two UTF-8 bytes %C3%A9, and "*-._" stays as it is while
    // "~" and "+" are escaped. The empty pair still contributes "&=". The encoded text has 40
    // characters, which is the length expected on the wire.
    const Case cases[] = {
        {json_request(Method::post, loopback.url("/m"), bytes), {"POST", bytes, "application/json", "11"}},
        {{.method = Method::post, .url = loopback.url("/m")}, {"POST", "", "", "0"}},
        {{.method = Method::put, .url = loopback.url("/m"), .body = "put"}, {"PUT", "put", "", "3"}},
        {{.method = Method::patch, .url = loopback.url("/m"), .body = "patch"}, {"PATCH", "patch", "", "5"}},
        {{.method = Method::delete_, .url = loopback.url("/m")}, {"DELETE", "", "", "none"}},
        {{.method = Method::get, .url = loopback.url("/m")}, {"GET", "", "", "none"}},
        {form_request(Method::post, loopback.url("/m"), {{"grant type", "a&b=c"}, {"é", "*-._~+"}, {"", ""}}),
         {"POST", "grant+type=a%26b%3Dc&%C3%A9=*-._%7E%2B&=", "application/x-www-form-urlencoded", "40"}},
    };
    const Client client = make_client();
    for (const Case& c : cases) {
        auto response = client.send(c.request);
        ASSERT_TRUE(response) << response.error().joined();
        // The server thread fills `seen` under the same mutex. The lock is taken after the send
        // and let go at the end of each turn; held across the next send, it would block the
        // handler the client is waiting for.
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.method, c.expected.method);
        EXPECT_EQ(seen.body, c.expected.body) << c.expected.method;
        EXPECT_EQ(seen.content_type, c.expected.content_type) << c.expected.method;
        EXPECT_EQ(seen.content_length, c.expected.content_length) << c.expected.method;
        EXPECT_EQ(response->body, "answer");
    }
}

TEST(HttpClient, HeadAndEmptyAnswersStillGiveTheHead) {
    Loopback loopback;
    loopback.server().Get("/empty", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
        response.set_header("X-Kind", "empty");
    });
    loopback.start();
    const Client client = make_client();
    // cpp-httplib routes HEAD requests to the GET handlers, so one registration serves both
    // methods. Neither answer has a body, which leaves the head as the only thing that could be
    // lost.
    for (Method method : {Method::get, Method::head}) {
        auto response = client.send({.method = method, .url = loopback.url("/empty")});
        ASSERT_TRUE(response) << response.error().joined();
        EXPECT_EQ(response->status, 204);
        EXPECT_EQ(response->headers.find("x-kind"), "empty");
        EXPECT_EQ(response->body, "");
    }
}

TEST(HttpClient, RedirectsAreHandedBackUnchanged) {
    Loopback loopback;
    // Counts visits to the redirect's target. The status alone would not prove that the client
    // made no second request behind the caller's back.
    std::atomic<int> target_hits = 0;
    loopback.server().Get("/from", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/to", 302);
        response.set_content("moved", "text/plain");
    });
    loopback.server().Get("/to", [&](const httplib::Request&, httplib::Response& response) {
        ++target_hits;
        response.set_content("arrived", "text/plain");
    });
    loopback.start();

    auto response = make_client().send({.url = loopback.url("/from")});
    ASSERT_TRUE(response) << response.error().joined();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->headers.find("location"), "/to");
    EXPECT_EQ(response->body, "moved");
    EXPECT_EQ(target_hits, 0);

    // A client built to follow them reports only the final answer's head.
    auto followed = make_client({.follow_redirects = true}).send({.url = loopback.url("/from")});
    ASSERT_TRUE(followed) << followed.error().joined();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->headers.find("location"), std::nullopt);
    EXPECT_EQ(followed->body, "arrived");
}

TEST(HttpClient, TotalTimeoutCoversTheWholeBody) {
    Signal release;  // outlives the server, whose threads wait on it
    Loopback loopback;
    loopback.server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        // The head and five bytes arrive at once and then nothing more, so the connection and the
        // start of the answer are well within the limit. Only a timeout that keeps running through
        // the body can end the request.
        response.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            sink.write("start", 5);
            release.wait(5s);
            sink.done();
            return true;
        });
    });
    loopback.start();

    struct Case {
        ClientSettings settings;
        std::optional<std::chrono::milliseconds> request_timeout;
    };
    // The same 200 ms comes once from the client's settings and once from the request, where it
    // has to override the much longer default.
    for (const Case& c : {Case{{.total_timeout = 200ms}, std::nullopt}, Case{{}, 200ms}}) {
        const auto started = std::chrono::steady_clock::now();
        auto response = make_client(c.settings).send({.url = loopback.url("/slow"), .timeout = c.request_timeout});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().message(), "Превышено время ожидания ответа сервера");
        ASSERT_NE(response.error().cause(), nullptr);
        EXPECT_TRUE(response.error().cause()->message().starts_with("Operation timed out after"))
            << response.error().cause()->message();
        // Three seconds leaves room for a slow machine yet stays under the five seconds the
        // handler waits, so a transfer that ended only because the server let go would fail here.
        EXPECT_LT(took, 3s);
    }
    // Frees the handlers still waiting from both requests, so the server's destructor does not
    // have to sit out the rest of their five seconds.
    release.raise();
}

TEST(HttpClient, ConnectTimeoutWhenTheServerNeverAccepts) {
    // A listening socket whose accept queue is full drops new connection attempts unanswered.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 leaves the smallest accept queue the system allows, and nothing ever calls
    // accept(), so the few connections below are enough to fill it.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a blocking connect on a filler that finds the queue full would
        // itself hang. The descriptors stay open until the end of the test, since closing them
        // early could free places.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // NOLINTNEXTLINE(bugprone-unused-return-value): a non-blocking connect only has to take a place in the queue
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    // The connects return before their handshakes are done; this pause lets them settle into the
    // queue before the client tries.
    std::this_thread::sleep_for(50ms);

    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    auto response = make_client({.connect_timeout = 200ms}).send({.url = url});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Превышено время ожидания подключения к серверу");
    ASSERT_NE(response.error().cause(), nullptr);
    // libcurl's own words: its detail when it wrote one (which depends on where in connecting the
    // time ran out), otherwise the text of its error code.
    const std::string& cause = response.error().cause()->message();
    // The second form is matched only up to the first digit, since libcurl reports the time that
    // really passed, such as 200 or 203 ms.
    EXPECT_TRUE(cause.ends_with("Timeout was reached") || cause.starts_with("Connection timeout after 2")) << cause;
    for (int filler : fillers) ::close(filler);
    ::close(listener);
}

TEST(HttpClient, RefusedConnectionNamesTheAddress) {
    // A port that was just free and is closed again.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 borrows a free port number. Since the socket never listens and is closed
    // before the request, the connection attempt is refused at once instead of running into a
    // timeout.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const std::string port = std::to_string(ntohs(address.sin_port));

    auto response = make_client().send({.url = "http://127.0.0.1:" + port + "/"});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Не удалось подключиться к серверу");
    ASSERT_NE(response.error().cause(), nullptr);
    const std::string& cause = response.error().cause()->message();
    // Only the two ends of libcurl's text are compared, because the elapsed time it puts between
    // them differs from run to run.
    EXPECT_TRUE(cause.starts_with("Failed to connect to 127.0.0.1 port " + port)) << cause;
    EXPECT_TRUE(cause.ends_with("Couldn't connect to server")) << cause;
}

TEST(HttpClient, RefusesWhatItMustNotSend) {
    const Client client = make_client();
    struct Case {
        Request request;
        std::string_view message;
    };
    // The explicit sizes, 19 for the URL and 3 for the header value, keep the embedded zero bytes
    // that a plain literal would cut off. The header cases point at port 1 with an otherwise valid
    // URL, so the expected message can come only from the header check: a request that got as far
    // as connecting would fail with a connection error instead. A line break in a value would
    // otherwise end that field and start another.
    const Case cases[] = {
        {{.url = "file:///etc/passwd"}, "Неверный адрес запроса"},
        {{.url = "ftp://127.0.0.1/"}, "Неверный адрес запроса"},
        {{.url = std::string("http://127.0.0.1/\0x", 19)}, "Неверный адрес запроса"},
        {{.url = "http://127.0.0.1:1/", .headers = {{"X-Key", "a\r\nX-Injected: 1"}}},
         "Недопустимый заголовок запроса"},
        {{.url = "http://127.0.0.1:1/", .headers = {{"X-Key", std::string("a\0b", 3)}}},
         "Недопустимый заголовок запроса"},
        {{.url = "http://127.0.0.1:1/", .headers = {{"Bad Name", "v"}}}, "Недопустимый заголовок запроса"},
        {{.url = "http://127.0.0.1:1/", .headers = {{"", "v"}}}, "Недопустимый заголовок запроса"},
    };
    for (const Case& c : cases) {
        auto response = client.send(c.request);
        ASSERT_FALSE(response) << c.request.url;
        EXPECT_EQ(response.error().message(), c.message) << c.request.url;
    }
}

TEST(HttpClient, StreamHandsOverTheHeadThenEachChunkAsItArrives) {
    // Declared before the server so that they outlive it: its handler threads wait on them until
    // the server's destructor has joined.
    Signal head_seen, first_seen;
    Loopback loopback;
    loopback.server().Get("/events", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Stream", "yes");
        response.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            // Each piece waits until the client has seen the one before: nothing is buffered.
            if (!head_seen.wait(5s)) return false;
            sink.write("data: first\n\n", 13);
            if (!first_seen.wait(5s)) return false;
            sink.write("data: second\n\n", 14);
            sink.done();
            return true;
        });
    });
    loopback.start();

    std::vector<std::string> events;
    // Each handler records what it got before raising its flag, and the flag is what lets the
    // server write the next piece. A client that held the head or the first event back would leave
    // the server waiting and fail after five seconds.
    const StreamHandlers handlers{
        .on_head = [&](const ResponseHead& head) -> Result<Flow> {
            events.push_back("head " + std::to_string(head.status) + " " +
                             std::string(head.headers.find("x-stream").value_or("")));
            head_seen.raise();
            return Flow::proceed;
        },
        .on_chunk = [&](std::string_view chunk) -> Result<Flow> {
            events.emplace_back(chunk);
            first_seen.raise();
            return Flow::proceed;
        },
    };
    auto streamed = make_client().stream({.url = loopback.url("/events")}, {}, handlers);
    ASSERT_TRUE(streamed) << streamed.error().joined();
    // The exact split into pieces can be relied on here because the second event is written only
    // after the first has been handed over, so the two cannot arrive as one chunk.
    EXPECT_EQ(events, (std::vector<std::string>{"head 200 yes", "data: first\n\n", "data: second\n\n"}));
}

// A stream that sends one piece and then stays open and silent until the test ends.
class SilentStream : public ::testing::Test {
protected:
    // The provider writes one piece, then blocks, and finally returns false, which drops the
    // connection without a closing chunk. The client therefore never sees a regular end of the
    // body, and only its own side can finish the transfer.
    void SetUp() override {
        loopback_.server().Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
                sink.write("first", 5);
                end_.wait(10s);
                return false;
            });
        });
        loopback_.start();
    }
    // Runs before the members are destroyed, which releases blocked handlers in time for the
    // server's destructor to join them.
    void TearDown() override { end_.raise(); }

    // Must stay above loopback_: members are destroyed in reverse order, and server threads use
    // this flag until the server is gone.
    Signal end_;
    Loopback loopback_;
};

TEST_F(SilentStream, StopRequestAbortsMidStreamPromptly) {
    std::stop_source stop;
    std::vector<std::string> chunks;
    std::thread canceller;
    const StreamHandlers handlers{
        .on_chunk = [&](std::string_view chunk) -> Result<Flow> {
            chunks.emplace_back(chunk);
            // Started from the handler so that the stop comes while the transfer is already in its
            // body. The 100 ms let the client go back to waiting on a silent connection, which is
            // the state to be interrupted. Assigning the thread here relies on the fixture sending
            // exactly one piece: a second assignment over a joinable thread would end the program.
            canceller = std::thread([&] {
                std::this_thread::sleep_for(100ms);
                stop.request_stop();
            });
            return Flow::proceed;
        },
    };
    const auto started = std::chrono::steady_clock::now();
    auto streamed = make_client().stream({.url = loopback_.url("/silent")}, stop.get_token(), handlers);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the first assertion, which may leave the test: destroying a thread that is
    // still joinable terminates the process. The check covers a transfer that failed before its
    // first chunk.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().joined(), "Запрос отменён");
    EXPECT_EQ(chunks, std::vector<std::string>{"first"});
    // Well under the one-second wait between libcurl's progress calls.
    EXPECT_LT(took, 700ms);
}

TEST_F(SilentStream, HandlersEndTheTransferByStoppingOrFailing) {
    const Client client = make_client();
    // The three streams cover the ways a handler can end a transfer: stopping in the body counts
    // as success, an error comes back with its own text and no transfer error around it, and
    // stopping at the head also counts as success without a single chunk being delivered.
    auto stopped = client.stream({.url = loopback_.url("/silent")}, {},
                                 {.on_chunk = [](std::string_view) -> Result<Flow> { return Flow::stop; }});
    EXPECT_TRUE(stopped) << stopped.error().joined();

    auto failed =
        client.stream({.url = loopback_.url("/silent")}, {},
                      {.on_chunk = [](std::string_view) -> Result<Flow> { return Error("Ответ слишком большой"); }});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().joined(), "Ответ слишком большой");

    int chunks = 0;
    auto head_stopped = client.stream({.url = loopback_.url("/silent")}, {},
                                      {.on_head = [](const ResponseHead&) -> Result<Flow> { return Flow::stop; },
                                       .on_chunk = [&](std::string_view) -> Result<Flow> {
                                           ++chunks;
                                           return Flow::proceed;
                                       }});
    EXPECT_TRUE(head_stopped) << head_stopped.error().joined();
    EXPECT_EQ(chunks, 0);
}

TEST_F(SilentStream, AStopOnAKeptConnectionStillEndsTheTransfer) {
    // One client serves both turns, so a connection wrongly kept after the first stop would still
    // be carrying the unfinished answer when the second request came.
    const Client client = make_client();
    // The answer never ends: the connection is given up, and the next request makes another.
    for (int i = 0; i < 2; ++i) {
        auto stopped = client.stream({.url = loopback_.url("/silent")}, {},
                                     {.on_chunk = [](std::string_view) -> Result<Flow> { return Flow::stop; }});
        EXPECT_TRUE(stopped) << stopped.error().joined();
    }
}

TEST(HttpClient, BodyLimitTakesAnAnswerUpToItAndRefusesOneByteMore) {
    constexpr std::size_t kLimit = 100'000;
    Loopback loopback;
    // "/length/N" declares its N bytes; "/chunked/N" sends them with no length given.
    loopback.server().Get(R"(/length/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "text/plain");
    });
    loopback.server().Get(R"(/chunked/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        const std::size_t size = std::stoul(request.matches[1]);
        response.set_chunked_content_provider("text/plain", [size](size_t offset, httplib::DataSink& sink) {
            // Sends at most 4096 bytes a call and the remainder last. For 100000 bytes that is 24
            // full pieces (98304) and one of 1696; for 100001 the last has 1697, so the limit is
            // crossed only by the final byte.
            const std::string piece(std::min<std::size_t>(4096, size - offset), 'x');
            sink.write(piece.data(), piece.size());
            if (offset + piece.size() == size) sink.done();
            return true;
        });
    });
    loopback.start();
    const Client client = make_client();
    struct Case {
        std::string path;
        bool accepted;
    };
    for (const auto& [path, accepted] : std::initializer_list<Case>{
             {"/length/100000", true},
             {"/length/100001", false},
             {"/chunked/100000", true},
             {"/chunked/100001", false},
         }) {
        Request request{.url = loopback.url(path)};
        request.body_limit = kLimit;
        // The same request goes through both send() and stream(), so that the limit is checked for
        // the collected body and for the handler's pieces alike.
        auto whole = client.send(request);
        std::size_t streamed = 0;
        int status = 0;
        auto in_pieces = client.stream(request, {},
                                       {.on_head = [&](const ResponseHead& head) -> Result<Flow> {
                                            status = head.status;
                                            return Flow::proceed;
                                        },
                                        .on_chunk = [&](std::string_view chunk) -> Result<Flow> {
                                            streamed += chunk.size();
                                            return Flow::proceed;
                                        }});
        // Holds for refused answers too: the head handler runs before the length is judged, even
        // when the declared length alone is already too much.
        EXPECT_EQ(status, 200) << path;
        if (accepted) {
            ASSERT_TRUE(whole) << path << ": " << whole.error().joined();
            EXPECT_EQ(whole->body, std::string(kLimit, 'x')) << path;
            ASSERT_TRUE(in_pieces) << path << ": " << in_pieces.error().joined();
            EXPECT_EQ(streamed, kLimit) << path;
            continue;
        }
        // Brings both outcomes to one type so the same checks apply. An answer wrongly accepted by
        // send() becomes a success here and fails the first assertion.
        for (const Result<void>& refused : {whole ? Result<void>() : Result<void>(whole.error()), in_pieces}) {
            ASSERT_FALSE(refused) << path;
            EXPECT_EQ(refused.error().kind(), ErrorKind::too_long) << path;
            EXPECT_EQ(refused.error().joined(), "Ответ сервера больше допустимого размера") << path;
        }
        // Chunks that arrived before the limit was passed may have been delivered, so a chunked
        // answer only has to stay within the limit.
        EXPECT_LE(streamed, kLimit) << path;
        // A declared length is refused before any of the body reaches the handler.
        if (path.starts_with("/length/")) {
            EXPECT_EQ(streamed, 0u) << path;
        }
    }
}

TEST(HttpClient, BodyLimitCutsANeverEndingAnswerAtTheLimit) {
    Loopback loopback;
    std::atomic<std::size_t> sent = 0;
    loopback.server().Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            const std::string piece(16384, 'x');
            // The write fails once the client has closed the connection, and that is the only way
            // this provider ends; otherwise it would keep the server's destructor waiting.
            if (!sink.write(piece.data(), piece.size())) return false;
            sent += piece.size();
            return true;
        });
    });
    loopback.start();
    const Client client = make_client();
    Request request{.url = loopback.url("/endless")};
    // One MiB. The server may push more than this into socket buffers before it notices the close,
    // hence the looser bound of 16 MiB on what it sent.
    request.body_limit = 1 << 20;
    auto cut = client.send(request);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::too_long);
    // What the server got out before the connection closed is bounded by the socket buffers.
    EXPECT_LT(sent.load(), std::size_t{16} << 20);

    // An event stream lifts the limit from its head handler and bounds itself.
    std::size_t streamed = 0;
    auto lifted = client.stream(request, {},
                                {.on_head = [](const ResponseHead&) -> Result<Flow> { return Flow::unlimited; },
                                 .on_chunk = [&](std::string_view chunk) -> Result<Flow> {
                                     streamed += chunk.size();
                                     // Stopping only past 2 MiB, twice the request's limit, proves
                                     // that the limit was really lifted. The stop itself is needed
                                     // because the answer has no end.
                                     return streamed > (std::size_t{2} << 20) ? Flow::stop : Flow::proceed;
                                 }});
    ASSERT_TRUE(lifted) << lifted.error().joined();
    EXPECT_GT(streamed, std::size_t{2} << 20);
}

// Answers "/port" with the client's port and counts the connections it has accepted.
class CountingLoopback {
public:
    CountingLoopback() {
        loopback_.server().set_tcp_nodelay(true);
        // Raises the number of requests the server takes on one connection, so that a new
        // connection in these tests comes from the client's choice and not from the server closing
        // the old one.
        loopback_.server().set_keep_alive_max_count(1000);
        loopback_.server().Get("/port", [this](const httplib::Request& request, httplib::Response& response) {
            note(request.remote_port);
            response.set_content(std::to_string(request.remote_port), "text/plain");
        });
        loopback_.server().Post("/port", [this](const httplib::Request& request, httplib::Response& response) {
            note(request.remote_port);
            response.set_content(std::to_string(request.remote_port), "text/plain");
        });
        // Puts the port in the first line and adds a second event, so that a caller can stop early
        // and still learn which connection carried the stream.
        loopback_.server().Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
            note(request.remote_port);
            response.set_content("data: " + std::to_string(request.remote_port) + "\n\ndata: more\n\n",
                                 "text/event-stream");
        });
        loopback_.start();
    }
    std::string url(std::string_view path) const { return loopback_.url(path); }
    int port() const { return loopback_.port(); }
    // Counts distinct client ports, not requests: two open connections from one address to this
    // server cannot share a port, so each new one adds an entry and a reused one adds none.
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }

private:
    void note(int port) {
        std::lock_guard lock(mutex_);
        ports_.insert(port);
    }
    Loopback loopback_;
    std::mutex mutex_;
    std::set<int> ports_;
};

// A failed request gives its error text instead of a port, so a comparison for equality with an
// earlier port fails and shows the reason.
std::string port_of(const Client& client, const Request& request) {
    auto answer = client.send(request);
    if (!answer) return answer.error().joined();
    return answer->body;
}

TEST(HttpClient, ARequestFromAnyThreadReusesTheOriginsConnection) {
    CountingLoopback server;
    const std::string port = std::to_string(server.port());
    // Made after the server, so that it ends first: an open connection would hold a worker.
    const Client client = make_client();
    // Runs one request on a new thread and joins it before returning. The requests thus follow one
    // another, and the connection is idle by the time the next thread asks for it.
    auto on_a_thread = [](auto run) {
        std::string got;
        std::thread([&] { got = run(); }).join();
        return got;
    };
    const std::string first = on_a_thread([&] { return port_of(client, {.url = server.url("/port")}); });
    // Sent through a copy of the client, on another thread: the same port shows that neither the
    // copy nor the thread has a connection pool of its own.
    EXPECT_EQ(on_a_thread([&] { return port_of(Client(client), {.url = server.url("/port")}); }), first);
    EXPECT_EQ(server.connections(), 1u);

    // A stream the caller stops on its first piece leaves the connection to the next request.
    std::string seen;
    auto stopped =
        client.stream({.url = server.url("/events")}, {}, {.on_chunk = [&](std::string_view chunk) -> Result<Flow> {
                          seen.append(chunk);
                          return Flow::stop;
                      }});
    ASSERT_TRUE(stopped) << stopped.error().joined();
    EXPECT_EQ(seen.substr(0, seen.find('\n')), "data: " + first);
    EXPECT_EQ(on_a_thread([&] { return port_of(client, {.url = server.url("/port")}); }), first);

    // A pinned request opens a connection of its own each time, takes none that is kept, and
    // leaves neither its connection nor its name entry to the requests after it.
    Request pinned{.url = "http://pinned.invalid:" + port + "/port"};
    pinned.resolve = {"pinned.invalid:" + port + ":127.0.0.1"};
    const std::string pinned_port = port_of(client, pinned);
    EXPECT_NE(pinned_port, first);
    EXPECT_NE(port_of(client, pinned), pinned_port);
    // This entry names the very origin and address of the kept connection, so nothing but the
    // presence of a resolve entry can account for the different port.
    Request same_address{.url = "http://127.0.0.1:" + port + "/port"};
    same_address.resolve = {"127.0.0.1:" + port + ":127.0.0.1"};
    EXPECT_NE(port_of(client, same_address), first);
    // One shared connection, two for the pinned name and one for the pinned address make four. The
    // lookup that follows fails before connecting and adds none; the POST that may not be repeated
    // makes five, and the second client six.
    EXPECT_EQ(server.connections(), 4u);
    auto looked_up = client.send({.url = "http://pinned.invalid:" + port + "/port"});
    ASSERT_FALSE(looked_up);
    ASSERT_NE(looked_up.error().cause(), nullptr);
    EXPECT_EQ(looked_up.error().cause()->message(), "Could not resolve host: pinned.invalid");
    EXPECT_EQ(port_of(client, {.url = server.url("/port")}), first);

    // A change that must not reach the server twice (libcurl sends a request again when a kept
    // connection closes under it) takes a connection of its own; one its caller may repeat takes
    // the kept one.
    EXPECT_NE(port_of(client, {.method = Method::post, .url = server.url("/port")}), first);
    EXPECT_EQ(port_of(client, {.method = Method::post, .url = server.url("/port"), .may_repeat = true}), first);
    EXPECT_EQ(server.connections(), 5u);

    // Another client keeps to its own connections.
    EXPECT_NE(port_of(make_client(), {.url = server.url("/port")}), first);
    EXPECT_EQ(server.connections(), 6u);
}

TEST(HttpClient, RequestsSideBySideEachHaveAConnectionAndKeepThem) {
    CountingLoopback server;
    const Client client = make_client();
    constexpr int kThreads = 3;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] { EXPECT_FALSE(port_of(client, {.url = server.url("/port")}).empty()); });
        // Ends the round with its connections idle, so the next one can find them. A fast request
        // may finish before another has started and lend it its connection even in the first
        // round, which is why the count is only bounded from above.
        for (std::thread& thread : threads) thread.join();
    }
    // Rounds after the first find the connections the first one left; at most one per thread.
    EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads));
}

TEST(HttpClient, AlreadyStoppedRequestIsNotSent) {
    Loopback loopback;
    std::atomic<int> hits = 0;
    loopback.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    loopback.start();
    std::stop_source stop;
    // The stop is requested before the send, so the client has to look at the token before it
    // connects; the hit counter confirms that nothing reached the server.
    stop.request_stop();
    auto response = make_client().send({.url = loopback.url("/")}, stop.get_token());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().joined(), "Запрос отменён");
    EXPECT_EQ(hits, 0);
}

TEST(HttpClient, CopiesSendFromManyThreadsAtOnce) {
    Loopback loopback;
    loopback.server().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "text/plain");
    });
    loopback.start();
    const Client client = make_client();
    constexpr int kThreads = 8;
    constexpr int kRequests = 20;
    std::atomic<int> right = 0;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a copy of the client, and all the copies share one set of caches and
        // connections. The thread number is captured by value because the loop changes it while
        // the threads run.
        threads.emplace_back([&, t, copy = client] {
            for (int i = 0; i < kRequests; ++i) {
                // Each body is unique to its thread and turn, so an answer delivered to the wrong
                // request would not match. A failed or mixed-up request simply is not counted, and
                // the total must reach 8 * 20 = 160.
                const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
                auto response = copy.send({.method = Method::post, .url = loopback.url("/echo"), .body = body});
                if (response && response->body == body) ++right;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(right, kThreads * kRequests);
}

TEST(HttpClient, TlsIsCheckedAgainstTheGivenAuthority) {
    const auto certificate = test_tls::make_test_certificate();
    ASSERT_TRUE(certificate.cert && certificate.key);
    // The self-signed certificate is written out as PEM to serve as its own authority: the server
    // presents it from memory, while the client reads it from this file.
    const auto ca_file = std::filesystem::path(::testing::TempDir()) / "mirrowlane-test-ca.pem";
    ASSERT_TRUE(test_tls::write_certificate_pem(certificate, ca_file));

    Loopback loopback(std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get()));
    loopback.server().Get("/secure", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secret", "text/plain");
    });
    loopback.start();

    auto trusted = make_client({.ca_file = ca_file}).send({.url = loopback.url("/secure", "https")});
    ASSERT_TRUE(trusted) << trusted.error().joined();
    EXPECT_EQ(trusted->body, "secret");

    // The same server and URL without the CA file: only the system's store is consulted, which
    // does not hold the certificate, so the handshake must fail with the TLS message and libcurl's
    // reason as its cause.
    auto untrusted = make_client().send({.url = loopback.url("/secure", "https")});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message(), "Не удалось установить защищённое соединение");
    ASSERT_NE(untrusted.error().cause(), nullptr);
    EXPECT_EQ(untrusted.error().cause()->message(), "SSL certificate problem: self-signed certificate");
    std::filesystem::remove(ca_file);

    // The file has just been removed, so the path is known to be missing. The error has to come
    // from create() itself, before any request is sent.
    auto missing = Client::create({.ca_file = ca_file});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().joined(),
              "Файл сертификатов недоступен: " + ca_file.string() + ": No such file or directory");
}

TEST(HttpClient, AResolveEntryConnectsThatRequestOnlyWithoutALookup) {
    Loopback loopback;
    loopback.server().Get("/pinned", [](const httplib::Request& request, httplib::Response& response) {
        // Echoes the Host field to show that the entry changes only where the connection goes: the
        // server still sees the name from the URL, not the address.
        response.set_content(request.get_header_value("Host"), "text/plain");
    });
    loopback.start();
    const std::string port = std::to_string(loopback.port());
    const std::string url = "http://pinned.invalid:" + port + "/pinned";
    const Client client = make_client();

    Request pinned{.url = url};
    pinned.resolve = {"pinned.invalid:" + port + ":127.0.0.1"};
    auto reached = client.send(pinned);
    ASSERT_TRUE(reached) << reached.error().joined();
    EXPECT_EQ(reached->body, "pinned.invalid:" + port);
    // The entry stays with its request: the same client (and a copy sharing its caches) looks
    // the name up for any other request, and ".invalid" names never resolve.
    for (const Client& c : {client, Client(client)}) {
        auto other = c.send({.url = url});
        ASSERT_FALSE(other);
        ASSERT_NE(other.error().cause(), nullptr);
        EXPECT_EQ(other.error().cause()->message(), "Could not resolve host: pinned.invalid");
    }
}

}  // namespace
}  // namespace mirrowlane::platform::http
