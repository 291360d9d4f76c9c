#pragma once

// The HTTP client (libcurl with OpenSSL underneath). Requests block the calling thread; any
// number of threads may send at once through one client or its copies. A finished request
// leaves its connection open for the next request to the same origin, from any thread, for as
// long as the client or a copy lives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::platform::http {

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{12'000};
    // From sending the request to the end of the response body.
    std::chrono::milliseconds total_timeout{115'000};
    // A redirect answer is handed to the caller unchanged when false. When true, a redirect from
    // https to plain http fails the request instead of being followed.
    bool follow_redirects = false;
    // Certificates to trust instead of the system's store (PEM), such as a test authority.
    std::optional<std::filesystem::path> ca_file;
};

struct Header {
    std::string name;
    std::string value;
};

// Header fields in the order they came; a repeated field keeps every occurrence.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<Header> fields) : fields_(fields) {}
    explicit Headers(std::vector<Header> fields) : fields_(std::move(fields)) {}

    void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
    // The first value of the field, its name compared without regard to ASCII case.
    std::optional<std::string_view> find(std::string_view name) const;
    // Every value of the field, in order.
    std::vector<std::string_view> find_all(std::string_view name) const;

    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<Header> fields_;
};

enum class Method { get, head, post, put, patch, delete_ };

struct Request {
    Method method = Method::get;
    std::string url;
    Headers headers;
    std::string body;
    // Replaces the client's total timeout for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // "host:port:address" entries (an IPv6 address in brackets): a request to that host and port
    // connects to the address given, with no lookup of the name. Such a request keeps its own
    // name cache and connections, so neither the entries nor a connection made by them ever
    // reaches another request of the client.
    std::vector<std::string> resolve;
    // The most body bytes the caller takes. A longer answer (by its declared length, or by the
    // bytes as they come) ends the transfer at once with an error of kind too_long; the head
    // handler still sees the head first.
    std::optional<std::size_t> body_limit;
    // Whether the server may get the request twice. libcurl sends a request once more when a kept
    // connection turns out to have closed before any of the answer came, so a request that must
    // not be repeated (a change the server may have made already) takes a connection of its own
    // unless its caller says a repeat is harmless. GET and HEAD are always harmless.
    bool may_repeat = false;
};

// A request with a JSON body and its content type.
Request json_request(Method method, std::string url, std::string json);
// A request with an "application/x-www-form-urlencoded" body, fields in the given order.
Request form_request(Method method, std::string url, const std::vector<std::pair<std::string, std::string>>& fields);

struct ResponseHead {
    int status = 0;
    Headers headers;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
};

// What a streaming handler wants next. Stopping ends the transfer at once, as a success.
// `unlimited`, from the head handler, reads on past the request's body limit: for a stream of
// events the handler bounds one by one.
enum class Flow { proceed, stop, unlimited };

// Called on the sending thread: the head once, as soon as it has arrived, then each piece of
// the body as it arrives. An error a handler returns ends the transfer and is handed back.
struct StreamHandlers {
    std::function<Result<Flow>(const ResponseHead& head)> on_head;
    std::function<Result<Flow>(std::string_view chunk)> on_chunk;
};

class Client {
public:
    // A client not yet made by create(); sending through it is a broken invariant.
    Client() = default;
    // Fails when libcurl cannot start or the CA file cannot be read.
    static Result<Client> create(ClientSettings settings);
    const ClientSettings& settings() const;

    // Sends the request and reads the whole answer, whatever its status.
    Result<Response> send(const Request& request, std::stop_token stop = {}) const;

    // Sends the request and hands the answer to `handlers` as it arrives. A stop request
    // aborts the transfer promptly and fails it with the cancellation message.
    Result<void> stream(const Request& request, std::stop_token stop, const StreamHandlers& handlers) const;

    struct Shared;

private:
    // Copies share the settings, libcurl's DNS and TLS session caches and the open connections.
    std::shared_ptr<Shared> shared_;
};

}  // namespace mirrowlane::platform::http
