/*
 * Turns the raw bytes of an HTTP/1.x request into a parsed head and a decoded body. The steps
 * build on each other: find_head_end tells where the head stops, parse_request_head reads that
 * text and settles the framing, and for chunked framing one ChunkedBody is fed the bytes after the
 * head until its step is no longer `more`. The line helpers hand out views into the text they are
 * given, while RequestHead copies what it keeps and so outlives the buffer. A refused head gives
 * the same error whatever the cause.
 */
#include "platform/bridge/http_request.hpp"

#include <algorithm>
#include <charconv>

namespace mirrowlane::platform {
namespace {

// Header lines only: the request line is allowed on top, so 201 lines pass and 202 are refused.
constexpr std::size_t kMaxHeaders = 200;
// A chunk-size line with its extensions, and the trailer section.
constexpr std::size_t kMaxChunkLine = 4096;
// Counted over the whole trailer section and across calls to feed, not per line.
constexpr std::size_t kMaxTrailer = std::size_t{16} << 10;

const Error kUnreadable("The request could not be read");

// Plain range checks keep the locale out of it, and a byte from 0x80 up matches nothing.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// all_of is true for an empty range, so without the first test a line such as ": x" would pass as
// a header with an empty name.
bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// -1 marks a character that is not a hex digit; percent_decoded tests for it before it does
// arithmetic with the result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass, and its output is not looked at again: "%5F" gives 5 * 16 + 15 = 95, "_", while
// "%2541" gives "%41" and not "A". A broken escape is copied as it stands, and "+" is not turned
// into a space.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The head split at its line breaks (CRLF, or LF alone), without the blank line that ends it.
std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto end = head.find('\n');
        auto line = head.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A text that begins with a blank line yields no lines at all, which parse_request_head
        // refuses.
        if (line.empty()) break;
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    return lines;
}

// Compares whole list elements, so "closed" does not match "close". The elements are lowered but
// `token` is not, so it must be passed in lower case.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (lower(trim(list.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Consumes one line (up to and with its LF) from `input`; false while it has not all arrived.
bool take_line(std::string& input, std::size_t& consumed, std::string_view& line) {
    const auto end = input.find('\n', consumed);
    if (end == std::string::npos) return false;
    // A view into `input`, good only while that string is unchanged; feed therefore leaves its
    // erase to the very end.
    line = std::string_view(input).substr(consumed, end - consumed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    consumed = end + 1;
    return true;
}

}  // namespace

// The first match wins, by exact comparison. The pointer leads into `headers` and is good only
// while that vector lives unchanged.
const std::string* RequestHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return &value;
    return nullptr;
}

// Two bytes back is enough: if "\n\r" was already scanned and just the last "\n" is new, the LF
// that opens the blank line sits at from - 2.
std::size_t find_head_end(std::string_view buffer, std::size_t from) {
    // A blank line is "\n\n" or "\n\r\n"; step back so one split across reads is still found.
    for (std::size_t i = from >= 2 ? from - 2 : 0; i < buffer.size(); ++i) {
        if (buffer[i] != '\n') continue;
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

Result<RequestHead> parse_request_head(std::string_view head) {
    const auto lines = head_lines(head);
    if (lines.empty() || lines.size() > kMaxHeaders + 1) return kUnreadable;

    // The request line: METHOD SP origin-form SP HTTP/1.x
    RequestHead out;
    const std::string_view request_line = lines.front();
    // Splitting at the outermost spaces leaves extra ones inside the target, where the byte check
    // below refuses them. "GET /" has a single space, so both searches meet and it is refused too.
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) return kUnreadable;
    out.method = std::string(request_line.substr(0, first_space));
    const auto target = request_line.substr(first_space + 1, last_space - first_space - 1);
    const auto version = request_line.substr(last_space + 1);
    if (!is_token(out.method)) return kUnreadable;
    if (version == "HTTP/1.1") out.minor_version = 1;
    else if (version == "HTTP/1.0") out.minor_version = 0;
    else return kUnreadable;
    if (!target.starts_with('/')) return kUnreadable;
    // The cast matters where char is signed: without it, bytes from 0x80 up would look negative
    // and be refused as control characters.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return kUnreadable;
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path instead of
    // starting a query.
    out.path = percent_decoded(target.substr(0, target.find('?')));

    for (std::size_t i = 1; i < lines.size(); ++i) {
        // head_lines stops at the first empty line, so front() has a character to look at.
        const auto line = lines[i];
        // Folded continuation lines are obsolete, and read differently by different servers.
        if (line.front() == ' ' || line.front() == '\t') return kUnreadable;
        const auto colon = line.find(':');
        // The name is checked untrimmed, which is what refuses "Host : a".
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return kUnreadable;
        auto value = trim(line.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return kUnreadable;
        out.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }

    std::size_t lengths = 0, encodings = 0;
    for (const auto& [name, value] : out.headers) {
        if (name == "content-length") {
            std::uint64_t length = 0;
            const auto* end = value.data() + value.size();
            // Digits alone may fill the value: "5 6" stops at the space, short of `end`, and a
            // number past 64 bits comes back as an error in `ec`.
            auto [stop, ec] = std::from_chars(value.data(), end, length);
            if (value.empty() || ec != std::errc() || stop != end || value.front() == '+') return kUnreadable;
            // A second length is refused even when it repeats the first.
            if (lengths++ > 0) return kUnreadable;
            out.framing = RequestHead::Framing::length;
            out.content_length = length;
        } else if (name == "transfer-encoding") {
            // Only a lone "chunked", in either case, is taken; "gzip, chunked" is refused because
            // nothing here undoes other encodings.
            if (encodings++ > 0 || lower(value) != "chunked" || out.minor_version == 0) return kUnreadable;
            out.framing = RequestHead::Framing::chunked;
        } else if (name == "expect") {
            out.expects_continue = lower(value) == "100-continue";
        }
    }
    // The loop leaves `framing` at whichever header came last, so the counters are what shows that
    // both were there.
    if (lengths > 0 && encodings > 0) return kUnreadable;
    // header() would return the first of several and hide the rest, so duplicates of these are
    // caught here.
    for (std::string_view single : {"host", "authorization", "origin", "content-type"})
        if (std::count_if(out.headers.begin(), out.headers.end(), [&](const auto& h) { return h.first == single; }) > 1)
            return kUnreadable;
    // A length of zero is treated as no body, and this has to come before the next line, which
    // then drops the wish for "100 Continue" as well.
    if (out.framing == RequestHead::Framing::length && out.content_length == 0)
        out.framing = RequestHead::Framing::none;
    if (out.framing == RequestHead::Framing::none) out.expects_continue = false;

    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay. On 1.1
    // "keep-alive, close" closes.
    const std::string* connection = out.header("connection");
    out.keep_alive = out.minor_version == 1 ? !(connection && has_token(*connection, "close"))
                                            : connection && has_token(*connection, "keep-alive");
    return out;
}

// Each round of the loop finishes one state, going size, data, data_end and back to size, until a
// chunk of size 0 leads to the trailer and its blank line to `done`. A round that lacks bytes
// leaves `progress` false and the state as it is, so the next call resumes there. The state is not
// reset after `done`: use a new object for each body, and pass the same `body` throughout.
ChunkedBody::Step ChunkedBody::feed(std::string& input, std::string& body, std::size_t limit) {
    std::size_t consumed = 0;
    Step step = Step::more;
    for (bool progress = true; progress && step == Step::more;) {
        progress = false;
        std::string_view line;
        switch (state_) {
        case State::size: {
            if (!take_line(input, consumed, line)) {
                // Without this, a size line that never ends would let `input` grow without bound.
                if (input.size() - consumed > kMaxChunkLine) step = Step::malformed;
                break;
            }
            const auto digits = trim(line.substr(0, line.find(';')));
            std::uint64_t size = 0;
            const auto* end = digits.data() + digits.size();
            // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end beside it
            auto [stop, ec] = std::from_chars(digits.data(), end, size, 16);
            if (digits.empty() || ec != std::errc() || stop != end || line.size() > kMaxChunkLine) {
                step = Step::malformed;
                break;
            }
            // Subtracting avoids the overflow that adding a huge `size` could cause, but needs a
            // `body` no longer than `limit` from the start. With limit 4 and 3 bytes held, 1 is
            // left, so a chunk of 2 is refused before any of it is copied.
            if (size > limit - body.size()) {
                step = Step::too_large;
                break;
            }
            remaining_ = size;
            state_ = size == 0 ? State::trailer : State::data;
            progress = true;
            break;
        }
        case State::data: {
            const std::size_t take = std::min<std::uint64_t>(remaining_, input.size() - consumed);
            body.append(input, consumed, take);
            consumed += take;
            remaining_ -= take;
            if (remaining_ == 0) {
                state_ = State::data_end;
                progress = true;
            }
            break;
        }
        case State::data_end:
            if (!take_line(input, consumed, line)) {
                // A lone "\r" may still be waiting for its LF, but two bytes without one cannot be
                // the line end that must follow the data.
                if (input.size() - consumed >= 2) step = Step::malformed;
                break;
            }
            if (!line.empty()) {
                step = Step::malformed;
                break;
            }
            state_ = State::size;
            progress = true;
            break;
        case State::trailer:
            if (!take_line(input, consumed, line)) {
                if (trailer_bytes_ + input.size() - consumed > kMaxTrailer) step = Step::malformed;
                break;
            }
            // The 2 stands for CRLF and is added for a bare LF as well. Blank lines count too, and
            // the sum is kept between calls.
            trailer_bytes_ += line.size() + 2;
            if (trailer_bytes_ > kMaxTrailer) step = Step::malformed;
            else if (line.empty()) step = Step::done;
            else progress = true;
            break;
        }
    }
    // Erased once for all rounds; bytes after the body stay in `input` for the next request.
    input.erase(0, consumed);
    return step;
}

}  // namespace mirrowlane::platform
