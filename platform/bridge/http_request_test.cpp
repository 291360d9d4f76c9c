/*
 * Checks the request reader on literal wire texts: where a head ends, what the head parser yields
 * or refuses, and how a chunked body comes apart. Two of the tests walk a table of cases whose
 * defaulted fields describe the plainest outcome, so a row spells out just what differs, and its
 * name is printed when a check fails. The chunked rows run twice, with the text whole and a byte
 * at a time, and must end the same way.
 */
#include "platform/bridge/http_request.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace mirrowlane::platform {
namespace {

TEST(RequestHead, FindsTheEndHoweverTheBytesArrive) {
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\nrest";
    // The 4 is the length of "rest": the end lies just past the blank line.
    EXPECT_EQ(find_head_end(head), head.size() - 4);
    // 14 characters and an LF make 15, "Host: a" and its LF make 23, and the blank line's LF makes
    // 24.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\nHost: a\n\nrest"), 24u);
    // Fed a byte at a time, resuming where the last search stopped.
    std::size_t scanned = 0, found = std::string::npos;
    for (std::size_t n = 1; n <= head.size() && found == std::string::npos; ++n) {
        found = find_head_end(std::string_view(head).substr(0, n), scanned);
        // The next search starts at the old length, so the blank line's first LF is already behind
        // it; the test fails if find_head_end does not step back. The loop ends at the first hit,
        // which must be the shortest prefix that holds the whole blank line.
        scanned = n;
    }
    EXPECT_EQ(found, head.size() - 4);
    // One line break ends the Host line but is not yet a blank line.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: a\r\n"), std::string::npos);
}

TEST(RequestHead, ReadsWhatIsPlainAndRefusesWhatIsAmbiguous) {
    struct Case {
        std::string_view name;
        std::string head;
        // For a refused row the fields after this one are not looked at.
        bool ok;
        RequestHead::Framing framing = RequestHead::Framing::none;
        std::uint64_t length = 0;
        bool keep_alive = true;
        bool expects_continue = false;
        std::string_view path = "/";
    };
    // Supplies the request line, one Host header and the closing blank line; `headers` must end
    // each of its own lines with CRLF. The "two hosts" row therefore adds just one more.
    const auto with = [](std::string_view headers, std::string_view line = "POST / HTTP/1.1") {
        return std::string(line) + "\r\nHost: 127.0.0.1:9\r\n" + std::string(headers) + "\r\n";
    };
    using F = RequestHead::Framing;
    // The rows down to "bare line feeds" are accepted, the rest refused. A zero length expects no
    // framing, as if the header were absent, and "continue without a body" expects the flag to be
    // dropped. In the decoded path "%5F" becomes "_", while "%41" goes away with the query.
    const std::vector<Case> cases = {
        {"plain get", with(""), true},
        {"length", with("Content-Length: 12\r\n"), true, F::length, 12},
        {"zero length", with("Content-Length: 0\r\n"), true, F::none},
        {"chunked", with("Transfer-Encoding: Chunked\r\n"), true, F::chunked},
        {"expects continue", with("Content-Length: 5\r\nExpect: 100-Continue\r\n"), true, F::length, 5, true, true},
        {"continue without a body", with("Expect: 100-continue\r\n"), true},
        {"close", with("Connection: keep-alive, close\r\n"), true, F::none, 0, false},
        {"http/1.0 closes", with("", "GET / HTTP/1.0"), true, F::none, 0, false},
        {"http/1.0 kept", with("Connection: Keep-Alive\r\n", "GET / HTTP/1.0"), true},
        {"decoded path, no query", with("", "POST /ipc/list%5Fprojects?x=%41 HTTP/1.1"), true, F::none, 0, true, false,
         "/ipc/list_projects"},
        {"broken escape kept", with("", "GET /a%zz%4 HTTP/1.1"), true, F::none, 0, true, false, "/a%zz%4"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", true},
        {"length and chunked", with("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), false},
        {"two lengths", with("Content-Length: 5\r\nContent-Length: 5\r\n"), false},
        {"signed length", with("Content-Length: +5\r\n"), false},
        {"length with a tail", with("Content-Length: 5 6\r\n"), false},
        {"huge length", with("Content-Length: 99999999999999999999999\r\n"), false},
        {"other encoding", with("Transfer-Encoding: gzip, chunked\r\n"), false},
        {"chunked on http/1.0", with("Transfer-Encoding: chunked\r\n", "POST / HTTP/1.0"), false},
        {"two hosts", with("Host: evil.example\r\n"), false},
        {"two tokens", with("Authorization: Bearer a\r\nAuthorization: Bearer b\r\n"), false},
        {"folded line", with("X-A: 1\r\n  2\r\n"), false},
        {"space before colon", with("Host : a\r\n"), false},
        {"control byte in a value", with(std::string("X-A: a\x01z\r\n")), false},
        {"absolute target", with("", "GET http://127.0.0.1:9/ HTTP/1.1"), false},
        {"http/2", with("", "GET / HTTP/2.0"), false},
        {"no version", "GET /\r\nHost: a\r\n\r\n", false},
        {"empty", "\r\n", false},
    };
    for (const auto& c : cases) {
        auto head = parse_request_head(c.head);
        // ASSERT leaves the test at once, because the lines below read the value or the error that
        // this result promises.
        ASSERT_EQ(head.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(head.error().message(), "The request could not be read") << c.name;
            continue;
        }
        EXPECT_EQ(head->framing, c.framing) << c.name;
        EXPECT_EQ(head->content_length, c.length) << c.name;
        EXPECT_EQ(head->keep_alive, c.keep_alive) << c.name;
        EXPECT_EQ(head->expects_continue, c.expects_continue) << c.name;
        EXPECT_EQ(head->path, c.path) << c.name;
    }
    // Looks at what the table leaves out: the method, the name stored in lower case, and the value
    // without its outer blanks.
    auto head = parse_request_head(with("X-Mixed-Case:  value \r\n"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "POST");
    ASSERT_NE(head->header("x-mixed-case"), nullptr);
    EXPECT_EQ(*head->header("x-mixed-case"), "value");
    EXPECT_EQ(head->header("origin"), nullptr);
}

// The expected body is what had been appended when the step was reached, so failing rows have one
// too: "ab" is kept when the chunk turns out longer than its size.
TEST(ChunkedBody, TakesBodiesApartPieceByPieceAndStopsAtTheLimit) {
    struct Case {
        std::string_view name;
        std::string wire;
        ChunkedBody::Step step;
        std::string body;
        // Larger than any body in the table, so the limit matters just in rows that set their own
        // or announce a huge size.
        std::size_t limit = 64;
    };
    using S = ChunkedBody::Step;
    // Sizes are hex: "A" announces ten bytes, and "6;ext=1" the six of " world" with its leading
    // space. Sixteen f's still fit in 64 bits and are too large, whereas a 1 in front overflows
    // and is malformed. The 5000 ones have no line end and pass the 4096 bytes a size line may
    // take.
    const std::vector<Case> cases = {
        {"two chunks", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", S::done, "hello world"},
        {"trailer", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", S::done, "abc"},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", S::done, "0123456789"},
        {"unfinished", "5\r\nhel", S::more, "hel"},
        {"at the limit", "4\r\nabcd\r\n0\r\n\r\n", S::done, "abcd", 4},
        {"over the limit in one chunk", "5\r\nabcde\r\n0\r\n\r\n", S::too_large, "", 4},
        {"over the limit in two", "3\r\nabc\r\n2\r\nde\r\n", S::too_large, "abc", 4},
        {"size announced far past the limit", "ffffffffffffffff\r\n", S::too_large, ""},
        {"size past 64 bits", "1ffffffffffffffff\r\n", S::malformed, ""},
        {"not hex", "zz\r\n", S::malformed, ""},
        {"no size", "\r\n", S::malformed, ""},
        {"data longer than said", "2\r\nabc\r\n", S::malformed, "ab"},
        {"endless size line", std::string(5000, '1'), S::malformed, ""},
    };
    for (const auto& c : cases) {
        // The two ways can reach a result through different branches. For "data longer than said"
        // the whole text gives a non-empty line "c" after the data, while bytewise it fails at
        // "c\r", before the LF has come.
        for (bool bytewise : {false, true}) {
            // Made anew for each pass, since the object keeps its state after the last step.
            ChunkedBody chunks;
            std::string input, body;
            auto step = S::more;
            if (bytewise) {
                // Stops at the first step other than `more`; the bytes after it are not fed.
                for (std::size_t i = 0; i < c.wire.size() && step == S::more; ++i) {
                    input += c.wire[i];
                    step = chunks.feed(input, body, c.limit);
                }
            } else {
                input = c.wire;
                step = chunks.feed(input, body, c.limit);
            }
            EXPECT_EQ(step, c.step) << c.name << (bytewise ? " (bytewise)" : "");
            EXPECT_EQ(body, c.body) << c.name << (bytewise ? " (bytewise)" : "");
        }
    }
    // What follows the body stays for the next request.
    ChunkedBody chunks;
    // Both texts arrive in one buffer, as when a client sends its next request early.
    std::string input = "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", body;
    EXPECT_EQ(chunks.feed(input, body, 64), S::done);
    EXPECT_EQ(input, "GET / HTTP/1.1\r\n");
}

}  // namespace
}  // namespace mirrowlane::platform
