/*
 * Runs one HTTP exchange over a cpp-httplib client made for that call and hands the answer on as
 * it arrives. The head goes to on_head first, then each body piece to on_chunk, and either can end
 * the exchange by returning false. Flags set in the callbacks tell a deliberate stop and an
 * overlong body from a real HTTP failure.
 */
#include "tests/fakes/ai/httplib_transport.hpp"

#include <httplib.h>

#include "platform/http/status_text.hpp"

namespace mirrowlane::fakes {

ai::HttpTransport httplib_transport() {
    ai::HttpTransport t;
    t.exchange = [](const ai::HttpRequest& request, std::stop_token stop, const ai::HeadHandler& on_head,
                    const ai::ChunkHandler& on_chunk) -> Result<void> {
        std::string_view url = request.url;
        if (!url.starts_with("http://")) return Error("only http:// in tests: " + request.url);
        url.remove_prefix(7);
        std::size_t slash = url.find('/');
        std::string authority(url.substr(0, slash));
        std::string path(slash == std::string_view::npos ? "/" : url.substr(slash));
        std::size_t colon = authority.rfind(':');
        httplib::Client client(authority.substr(0, colon), std::stoi(authority.substr(colon + 1)));
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request.time_limit).count();
        client.set_read_timeout(std::max<long>(1, static_cast<long>(seconds)), 0);
        httplib::Request req;
        req.method = request.method;
        req.path = path;
        for (const auto& h : request.headers) req.headers.emplace(h.name, h.value);
        if (request.body) req.body = *request.body;
        bool stopped = false;
        bool too_long = false;
        std::size_t received = 0;
        req.response_handler = [&](const httplib::Response& res) {
            ai::ResponseHead head;
            head.status = static_cast<std::uint16_t>(res.status);
            head.status_text = platform::http::status_text(head.status);
            for (const auto& [k, v] : res.headers) head.headers.push_back({k, v});
            if (!on_head(head)) {
                stopped = true;
                return false;
            }
            return true;
        };
        req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
            // received stays within the limit, so the subtraction cannot wrap. With a limit of 10
            // and 8 bytes in, a piece of 3 is refused whole and on_chunk does not see it.
            if (request.body_limit && size > *request.body_limit - received) {
                too_long = true;
                return false;
            }
            received += size;
            if (stop.stop_requested() || !on_chunk(std::string_view(data, size))) {
                stopped = true;
                return false;
            }
            return true;
        };
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        const bool sent = client.send(req, res, error);
        // A callback returning false makes send fail as well, so the flags are consulted before
        // its error; a deliberate stop counts as success.
        if (too_long) return Error(ErrorKind::too_long, "the answer is longer than the request's limit");
        if (!sent && !stopped) return Error("HTTP: " + httplib::to_string(error));
        return {};
    };
    return t;
}

}  // namespace mirrowlane::fakes
