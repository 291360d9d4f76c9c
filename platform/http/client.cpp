#include "platform/http/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace mirrowlane::platform::http {
namespace {

constexpr std::string_view kClientNotStarted = "Не удалось запустить HTTP-клиент";
constexpr std::string_view kBadAddress = "Неверный адрес запроса";
constexpr std::string_view kRequestFailed = "Ошибка HTTP-запроса";
constexpr std::string_view kCancelled = "Запрос отменён";
constexpr std::string_view kBodyTooLarge = "Ответ сервера больше допустимого размера";

constexpr long kMaxRedirects = 10;
// Handles kept between transfers, with the connections they hold: a few per origin, for the
// requests a command sends side by side, and a bound on them all.
constexpr std::size_t kIdlePerOrigin = 4;
constexpr std::size_t kIdleTotal = 32;
// Only these reach the network; an address from outside never makes us read a file.
constexpr const char* kProtocols = "http,https";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// A declared length past `limit`; one that does not read as a number is left to the count of
// what arrives.
bool declares_more_than(std::string_view length, std::size_t limit) {
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (ec == std::errc::result_out_of_range) return true;
    return ec == std::errc() && end == length.data() + length.size() && declared > limit;
}

// The scheme an absolute reference starts with, as libcurl reads a redirect's Location; empty
// for a relative one, which keeps the scheme of the answer it came in.
std::string_view reference_scheme(std::string_view reference) {
    std::size_t i = 0;
    for (; i < reference.size(); ++i) {
        const char c = reference[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) break;
    }
    return i > 0 && i < reference.size() && reference[i] == ':' ? reference.substr(0, i) : std::string_view();
}

Result<void> global_init() {
    static const CURLcode code = [] {
        // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE to us, and OpenSSL writing to a peer that
        // has gone away would otherwise end the process.
        std::signal(SIGPIPE, SIG_IGN);
        return curl_global_init(CURL_GLOBAL_DEFAULT);
    }();
    if (code != CURLE_OK) return Error(curl_easy_strerror(code)).context(std::string(kClientNotStarted));
    return {};
}

struct FreeEasy {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct FreeList {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FreeMulti {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, FreeMulti>;

}  // namespace

struct Client::Shared {
    ClientSettings settings;
    CURLSH* share = nullptr;
    // One lock per kind of shared data, as libcurl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Multi handles between transfers, by origin, each with the connections its last transfer
    // left open. libcurl keeps a connection with the multi handle that ran it and lets one thread
    // use a handle at a time: a transfer takes a handle for itself and puts it back when done.
    std::mutex pool_lock;
    std::unordered_map<std::string, std::vector<Multi>> idle;
    std::size_t idle_count = 0;

    explicit Shared(ClientSettings s) : settings(std::move(s)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        idle.clear();
        if (share) curl_share_cleanup(share);
    }
};

namespace {

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_shared(CURL*, curl_lock_data data, void* user) {
    static_cast<Client::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// The state of one transfer, seen by libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const StreamHandlers* handlers = nullptr;
    std::stop_token stop;
    bool follow_redirects = false;
    bool head_only = false;  // a HEAD request: a declared length has no body behind it
    std::optional<std::size_t> body_limit;
    std::size_t received = 0;
    std::vector<Header> fields;  // of the head being read
    bool head_delivered = false;
    bool stopped = false;  // a handler asked to stop
    std::optional<Error> failure;
    // On a kept connection a stop reads the rest of the answer, for a little while, so that the
    // connection is left fit for the next request; the rest is thrown away.
    bool drain = false;
    std::chrono::steady_clock::time_point stopped_at;

    bool draining() const { return drain && stopped && !failure; }

    // Hands the head over once; false when the transfer must end.
    bool deliver_head() {
        if (head_delivered) return !stopped && !failure;
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        ResponseHead head{.status = static_cast<int>(status), .headers = Headers(std::move(fields))};
        if (handlers->on_head && !accept(handlers->on_head(head))) return false;
        // A declared length past the limit is refused before any of the body is read.
        if (body_limit && !head_only && head.status != 304) {
            if (auto length = head.headers.find("Content-Length"); length && declares_more_than(*length, *body_limit))
                return refuse_body();
        }
        return true;
    }

    // The next `size` bytes of body; false when they would pass the limit.
    bool take(std::size_t size) {
        if (body_limit && size > *body_limit - received) return refuse_body();
        received += size;
        return true;
    }

    bool refuse_body() {
        failure = Error(ErrorKind::too_long, std::string(kBodyTooLarge));
        return false;
    }

    bool accept(Result<Flow> flow) {
        if (!flow) {
            failure = std::move(flow).error();
            return false;
        }
        if (*flow == Flow::stop) {
            stopped = true;
            stopped_at = std::chrono::steady_clock::now();
            return false;
        }
        if (*flow == Flow::unlimited) body_limit.reset();
        return true;
    }

    void header_line(std::string_view line) {
        // Trailers after the body and anything after delivery have no place in the head.
        if (head_delivered) return;
        if (line.starts_with("HTTP/")) {
            // A new head begins: an interim answer (100 Continue), a proxy's, or a redirect.
            fields.clear();
            return;
        }
        if (line.starts_with(' ') || line.starts_with('\t')) {
            // An obsolete folded continuation of the previous field.
            const std::string_view more = trim_ows(line);
            if (!fields.empty() && !more.empty()) {
                fields.back().value += ' ';
                fields.back().value += more;
            }
            return;
        }
        const std::string_view trimmed = trim_ows(line);
        if (trimmed.empty()) return;
        const auto colon = trimmed.find(':');
        if (colon == std::string_view::npos) return;
        fields.push_back(
            {std::string(trim_ows(trimmed.substr(0, colon))), std::string(trim_ows(trimmed.substr(colon + 1)))});
    }

    // A redirect that would be followed from https to plain http: what TLS vouched for would
    // then come from anyone on the way. Sets the failure and answers true.
    bool refuses_downgrade() {
        if (!follow_redirects) return false;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 300 || status >= 400) return false;
        char* scheme = nullptr;
        curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
        if (scheme == nullptr || !equal_ignoring_case(scheme, "https")) return false;
        for (const Header& field : fields) {
            if (!equal_ignoring_case(field.name, "Location")) continue;
            if (!equal_ignoring_case(reference_scheme(field.value), "http")) return false;
            failure = Error("Переадресация с https на http не допускается: " + field.value);
            return true;
        }
        return false;
    }

    // The blank line after a head; true when that head is the final answer's.
    bool head_is_final() const {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // A proxy's CONNECT answer leaves the code at 0, an interim answer is 1xx, and a
        // redirect that libcurl follows is not the answer the caller gets.
        if (status < 200) return false;
        if (follow_redirects && status >= 300 && status < 400) return false;
        return true;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (!transfer->head_delivered && (line == "\r\n" || line == "\n")) {
        if (transfer->refuses_downgrade()) return 0;
        if (transfer->head_is_final() && !transfer->deliver_head() && !transfer->draining()) return 0;
        return size * count;
    }
    transfer->header_line(line);
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->draining()) return size * count;
    if (!transfer->deliver_head()) return transfer->draining() ? size * count : CURL_WRITEFUNC_ERROR;
    if (transfer->stop.stop_requested()) return CURL_WRITEFUNC_ERROR;
    if (!transfer->take(size * count)) return CURL_WRITEFUNC_ERROR;
    if (transfer->handlers->on_chunk &&
        !transfer->accept(transfer->handlers->on_chunk(std::string_view(data, size * count))))
        return transfer->draining() ? size * count : CURL_WRITEFUNC_ERROR;
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

std::string_view method_name(Method method) {
    switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    }
    invariant_failed("HTTP method");
}

Result<std::unique_ptr<curl_slist, FreeList>> header_list(const Request& request) {
    std::unique_ptr<curl_slist, FreeList> list;
    auto append = [&](const std::string& line) -> Result<void> {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) return Error("Out of memory");
        list.release();  // NOLINT(bugprone-unused-return-value): `grown` holds the old nodes as well
        list.reset(grown);
        return {};
    };
    for (const Header& h : request.headers) {
        // A line break or NUL in a field would let outside text add fields of its own.
        if (!is_token(h.name) || h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Error("Недопустимый заголовок запроса");
        // libcurl sends a field with an empty value only in its "Name;" form.
        TRY(append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value));
    }
    // libcurl's own defaults are left out: the request carries what the caller gave.
    if (!request.headers.find("Accept")) TRY(append("Accept:"));
    if (!request.headers.find("Expect")) TRY(append("Expect:"));
    if (!request.headers.find("Content-Type")) TRY(append("Content-Type:"));
    return list;
}

Error transfer_error(CURLcode code, const char* detail, CURL* easy) {
    Error cause(detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code)));
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return std::move(cause).context("Не удалось найти сервер");
    case CURLE_COULDNT_CONNECT: return std::move(cause).context("Не удалось подключиться к серверу");
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        return std::move(cause).context(connected == 0 ? "Превышено время ожидания подключения к серверу"
                                                       : "Превышено время ожидания ответа сервера");
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return std::move(cause).context("Не удалось установить защищённое соединение");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return std::move(cause).context(std::string(kBadAddress));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY: return std::move(cause).context("Соединение с сервером прервано");
    default: return std::move(cause).context(std::string(kRequestFailed));
    }
}

// How long a stopped transfer on a kept connection may go on reading the rest of its answer: a
// server that ends its answer right after the last event has sent that end already. Else the
// transfer is cut off, and the connection with it.
constexpr std::chrono::milliseconds kDrainLimit{2};

// The scheme, host and port of the address, as libcurl reads it; empty when it does not read.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string origin;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
        origin += text;
        origin += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
        curl_free(text);
    }
    return origin;
}

// An idle multi handle of the origin, with its open connections, else a new one.
Multi take_multi(Client::Shared& shared, const std::string& origin) {
    {
        std::lock_guard lock(shared.pool_lock);
        if (auto it = shared.idle.find(origin); it != shared.idle.end()) {
            Multi multi = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) shared.idle.erase(it);
            --shared.idle_count;
            return multi;
        }
    }
    return Multi(curl_multi_init());
}

// Keeps the handle for the origin's next request, unless enough are kept already.
void give_back(Client::Shared& shared, const std::string& origin, Multi multi) {
    {
        std::lock_guard lock(shared.pool_lock);
        if (shared.idle_count < kIdleTotal) {
            auto& handles = shared.idle[origin];
            if (handles.size() < kIdlePerOrigin) {
                handles.push_back(std::move(multi));
                ++shared.idle_count;
                return;
            }
        }
    }
    // Closing its connections may wait on the network: never under the lock.
    multi.reset();
}

// Runs the transfer on a multi handle used by nothing else meanwhile, so that a stop request can
// wake the wait at once.
CURLcode perform(CURL* easy, const std::stop_token& stop, std::string& detail, CURLM* m, const Transfer& transfer) {
    if (!m || curl_multi_add_handle(m, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    {
        std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
        for (;;) {
            int running = 0;
            if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
                detail = curl_multi_strerror(mc);
                result = CURLE_FAILED_INIT;
                break;
            }
            bool done = false;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(m, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done) break;
            if (running == 0) {
                detail = "libcurl ended the transfer without a result";
                result = CURLE_FAILED_INIT;
                break;
            }
            if (stop.stop_requested()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int wait_ms = 1000;
            if (transfer.draining()) {
                const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(transfer.stopped_at + kDrainLimit -
                                                                                    std::chrono::steady_clock::now());
                if (remaining.count() <= 0) {
                    result = CURLE_WRITE_ERROR;
                    break;
                }
                wait_ms = static_cast<int>(remaining.count());
            }
            if (const CURLMcode mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
                detail = curl_multi_strerror(mc);
                result = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    curl_multi_remove_handle(m, easy);
    return result;
}

}  // namespace

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const Header& h : fields_) {
        if (equal_ignoring_case(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Header& h : fields_) {
        if (equal_ignoring_case(h.name, name)) values.push_back(h.value);
    }
    return values;
}

Request json_request(Method method, std::string url, std::string json) {
    return Request{.method = method,
                   .url = std::move(url),
                   .headers = {{"Content-Type", "application/json"}},
                   .body = std::move(json)};
}

Request form_request(Method method, std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string body;
    auto encode = [&body](std::string_view text) {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                               c == '-' || c == '.' || c == '_';
            if (plain) {
                body += c;
            } else if (c == ' ') {
                body += '+';
            } else {
                body += '%';
                body += kHex[byte >> 4];
                body += kHex[byte & 0xF];
            }
        }
    };
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        encode(name);
        body += '=';
        encode(value);
    }
    return Request{.method = method,
                   .url = std::move(url),
                   .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                   .body = std::move(body)};
}

Result<Client> Client::create(ClientSettings settings) {
    TRY(global_init());
    if (settings.ca_file) {
        const int fd = ::open(settings.ca_file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return Error(std::strerror(errno)).context("Файл сертификатов недоступен: " + settings.ca_file->string());
        }
        ::close(fd);
    }
    auto shared = std::make_shared<Shared>(std::move(settings));
    shared->share = curl_share_init();
    if (!shared->share) return Error("Out of memory").context(std::string(kClientNotStarted));
    // Connections stay out of the share, which libcurl does not support across threads: the
    // idle multi handles keep them.
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    Client client;
    client.shared_ = std::move(shared);
    return client;
}

const ClientSettings& Client::settings() const {
    if (!shared_) invariant_failed("HTTP client made by Client::create");
    return shared_->settings;
}

Result<Response> Client::send(const Request& request, std::stop_token stop) const {
    Response response;
    const StreamHandlers handlers{
        .on_head = [&response](const ResponseHead& head) -> Result<Flow> {
            response.status = head.status;
            response.headers = head.headers;
            return Flow::proceed;
        },
        .on_chunk = [&response](std::string_view chunk) -> Result<Flow> {
            response.body.append(chunk);
            return Flow::proceed;
        },
    };
    TRY(stream(request, std::move(stop), handlers));
    return response;
}

Result<void> Client::stream(const Request& request, std::stop_token stop, const StreamHandlers& handlers) const {
    const ClientSettings& settings = this->settings();
    if (request.url.find('\0') != std::string::npos) return Error(std::string(kBadAddress));
    auto headers = TRY(header_list(request));

    std::unique_ptr<CURL, FreeEasy> handle(curl_easy_init());
    if (!handle) return Error("Out of memory").context(std::string(kRequestFailed));
    CURL* easy = handle.get();
    Transfer transfer{.easy = easy,
                      .handlers = &handlers,
                      .stop = stop,
                      .follow_redirects = settings.follow_redirects,
                      .head_only = request.method == Method::head,
                      .body_limit = request.body_limit};
    char detail[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    std::unique_ptr<curl_slist, FreeList> pinned;
    for (const std::string& entry : request.resolve) {
        if (entry.find('\0') != std::string::npos) return Error(std::string(kBadAddress));
        // Appending keeps the list's head, which stays owned here; only the first entry makes one.
        curl_slist* head = curl_slist_append(pinned.get(), entry.c_str());
        if (!head) return Error("Out of memory").context(std::string(kRequestFailed));
        if (!pinned) pinned.reset(head);
    }
    if (pinned) curl_easy_setopt(easy, CURLOPT_RESOLVE, pinned.get());
    else curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.timeout.value_or(settings.total_timeout).count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (settings.follow_redirects) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    }
    if (settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    const bool sends_body = !request.body.empty() || request.method == Method::post || request.method == Method::put ||
                            request.method == Method::patch;
    switch (request.method) {
    case Method::get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Method::head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
    case Method::post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
    case Method::put:
    case Method::patch:
    case Method::delete_: break;
    }
    if (request.method != Method::head && sends_body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != Method::post && request.method != Method::head &&
        (sends_body || request.method != Method::get)) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
    }

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    if (stop.stop_requested()) return Error(std::string(kCancelled));
    std::string multi_detail;
    // A request with its own name entries keeps to connections of its own: one made to a pinned
    // address must never serve a request that looked the name up, nor one pinned elsewhere, nor
    // the other way round. So does one that must not reach the server twice.
    const bool repeatable = request.method == Method::get || request.method == Method::head || request.may_repeat;
    const std::string origin = pinned || !repeatable ? std::string() : origin_of(request.url);
    Multi multi = origin.empty() ? Multi(curl_multi_init()) : take_multi(*shared_, origin);
    transfer.drain = !origin.empty();
    const CURLcode code = perform(easy, stop, multi_detail, multi.get(), transfer);
    // A handle libcurl failed on is not trusted with another transfer.
    if (!origin.empty() && multi && multi_detail.empty()) give_back(*shared_, origin, std::move(multi));
    // A completed exchange stands even when a stop arrived at its very end.
    if (code == CURLE_OK) {
        if (!transfer.deliver_head() && transfer.failure) return std::move(*transfer.failure);
        return {};
    }
    if (transfer.failure) return std::move(*transfer.failure);
    if (transfer.stopped) return {};
    if (stop.stop_requested()) return Error(std::string(kCancelled));
    if (!multi_detail.empty()) return Error(multi_detail).context(std::string(kRequestFailed));
    return transfer_error(code, detail, easy);
}

}  // namespace mirrowlane::platform::http
