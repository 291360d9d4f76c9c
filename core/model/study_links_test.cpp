/*
 * Checks the study link functions from the text helpers up to whole projects: label escaping and
 * reading, word splitting and stemming, matching, linking a phrase, folding trailers, linking new
 * cards and migrating a map. Many tests walk a table of inputs and expected results in one loop
 * and print the case name or input on failure. Small helpers hold the shared checks: one runs link
 * cases against card id "x", another runs rewrite cases, and others build tokens and cards.
 * Functions that edit in place get a fresh copy or card per case, so no case sees another's edits.
 */
#include "core/model/study_links.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/digests.hpp"

namespace mirrowlane::model {
namespace {

// Expected bodies are spelled out in full, so a stray byte, a lost blank line or a link in
// the wrong place shows.

// Appending keeps GCC 12 from misreading literal-plus-string concatenations at -O3.
template <class... Parts>
std::string concat(const Parts&... parts) {
    // The comma fold below runs left to right, so the parts land in argument order; a part can be
    // whatever `append` takes, such as a literal or a string.
    std::string out;
    (out.append(parts), ...);
    return out;
}

// Escaping works byte by byte in one pass, so an added backslash is not read again. The two bytes
// `\[` become four: the backslash doubles and the bracket gains its own. CR and LF each turn into
// one space, which is why the CRLF case expects two spaces.
TEST(EscapeLinkText, EscapesBracketsAndBackslashesAndFlattensLines) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const std::vector<Case> cases = {
        {"plain words", "plain words"},
        {"a [b] c", "a \\[b\\] c"},
        {"C:\\dir", "C:\\\\dir"},
        // Backslashes go first, or the ones added for brackets would double.
        {"\\[", "\\\\\\["},
        {"two\nlines\r\nhere", "two lines  here"},
        {"Карта «проекта»", "Карта «проекта»"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_link_text(c.text), c.escaped) << c.text;
}

// Only text and code events add to the title. A soft line break is neither, so "one\ntwo" closes
// up to "onetwo"; HTML tags drop out while the words between them stay, and the parser has already
// resolved backslash escapes and entities.
TEST(LinkLabelText, KeepsTextAndCodeOnly) {
    struct Case {
        std::string_view source;
        std::string_view title;
    };
    const std::vector<Case> cases = {
        {"[Alpha](card:a)", "Alpha"},          {"[**Alpha** *beta*](card:a)", "Alpha beta"},
        {"[run `make`](card:a)", "run make"},  {"[one\ntwo](card:a)", "onetwo"},
        {"[a <b>bold</b>](card:a)", "a bold"}, {"[a \\[b\\] &amp; c](card:a)", "a [b] & c"},
    };
    for (const Case& c : cases) EXPECT_EQ(link_label_text(c.source), c.title) << c.source;
}

TEST(CollectCardLinks, GivesLinksWhollyInsideTheWindowWithTheirSource) {
    // The web link has no card target and so is missing from the expected list, while the autolink
    // form `<card:c>` counts as a card link and keeps its angle brackets as source.
    const std::string text = "[A](card:a) [web](https://x.org) [B *b*](card:b) <card:c>";
    const std::vector<CollectedCardLink> all = {{"a", "[A](card:a)"}, {"b", "[B *b*](card:b)"}, {"c", "<card:c>"}};
    EXPECT_EQ(collect_card_links(text, {0, text.size()}), all);

    const std::size_t b = text.find("[B");
    const std::vector<CollectedCardLink> only_b = {{"b", "[B *b*](card:b)"}};
    // The source of b is 15 bytes, 7 for `[B *b*]` and 8 for `(card:b)`, so this window fits it
    // exactly: a link touching both edges is still wholly inside.
    EXPECT_EQ(collect_card_links(text, {b, b + 15}), only_b);
    // A window that cuts a link leaves it out.
    EXPECT_TRUE(collect_card_links(text, {b + 1, text.size() - 1}).empty());
}

TEST(WordTokens, SplitsOnEverythingButLettersDigitsAndUnderscore) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> words;
    };
    // Numbers of every kind count as word characters, so the Roman numeral, the fraction and the
    // Arabic-Indic digit are words. An invalid byte decodes to a negative value, which is no word
    // character, so \xFF splits "ab" from "cd". That literal is written in two parts because a hex
    // escape would otherwise take the following "cd" as more digits.
    const std::vector<Case> cases = {
        {"", {}},
        {"  ,. ", {}},
        {"API, APIs!", {"API", "APIs"}},
        {"snake_case x2 42", {"snake_case", "x2", "42"}},
        {"карты-проекта ёж", {"карты", "проекта", "ёж"}},
        {"Ⅻ ½ ٣", {"Ⅻ", "½", "٣"}},
        {"a\u00A0b\u2014c", {"a", "b", "c"}},
        {"ab\xFF"
         "cd",
         {"ab", "cd"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> words;
        // The ranges are byte offsets, so Cyrillic words come out whole only if both ends fall on
        // character boundaries.
        for (ByteRange r : word_tokens(c.text)) words.push_back(c.text.substr(r.begin, r.end - r.begin));
        EXPECT_EQ(words, c.words) << c.text;
    }
}

// Lower-casing comes before the check for Russian letters, so "ПРОЕКТА" is stemmed like "проекта".
// One foreign letter or digit rules the stem out. The stemmer turns "ё" into "е", hence "елк" for
// "ёлки". The minimum length is counted in characters: "ум" takes four bytes but is two letters,
// so "ума" gets no stem.
TEST(NormalizeWord, LowerCasesAndStemsRussianOnly) {
    struct Case {
        std::string_view word;
        NormalizedWord normalized;
    };
    const std::vector<Case> cases = {
        {"API", {"api", std::nullopt}},
        {"APIs", {"apis", std::nullopt}},
        {"Карты", {"карты", "карт"}},
        {"ПРОЕКТА", {"проекта", "проект"}},
        {"ёлки", {"ёлки", "елк"}},
        // The stem equals the word.
        {"проект", {"проект", std::nullopt}},
        // The stem is shorter than three letters.
        {"ума", {"ума", std::nullopt}},
        // Not every letter is Cyrillic.
        {"картаX", {"картаx", std::nullopt}},
        {"карта2", {"карта2", std::nullopt}},
        // Full lower-casing: dotted capital I gains a combining dot.
        {"İ", {"i\u0307", std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_word(c.word), c.normalized) << c.word;
}

// One stemmer instance with one work area serves all threads under a lock; without the lock, a
// thread could read a stem another had just overwritten. The test calls `normalize_word` directly,
// since the per-thread memory used in body searches would answer repeats without reaching the
// stemmer.
TEST(NormalizeWord, SharedStemmerGivesTheSameStemsUnderConcurrentUse) {
    const std::vector<std::string_view> words = {"карты", "проекта", "связанные", "карточки", "ключу", "ёлки"};
    std::vector<NormalizedWord> expected;
    expected.reserve(words.size());
    // The reference results are taken before any thread starts, so they come from uncontended use.
    for (std::string_view w : words) expected.push_back(normalize_word(w));

    // Each thread counts in its own element, so the counters need no lock.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    threads.reserve(wrong.size());
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                // Threads start at different words so that different stems are wanted at the same
                // time: in round 0, thread 0 takes word 0 and thread 5 takes word 5, while thread
                // 7 wraps round to word 1.
                const std::size_t i = (t + static_cast<std::size_t>(round)) % words.size();
                if (normalize_word(words[i]) != expected[i]) ++wrong[t];
            }
        });
    }
    // Joining must come before the counters are read, and before the vector goes away, since
    // destroying a joinable thread ends the program.
    for (std::thread& thread : threads) thread.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

// Tokens of a whole text, with ranges into it. `window_matches` cuts the gaps between words out of
// the text by these ranges, so it must be given the same text the tokens were made from.
std::vector<WordToken> tokens_of(std::string_view text) {
    std::vector<WordToken> tokens;
    for (ByteRange r : word_tokens(text)) tokens.push_back({r, normalize_word(text.substr(r.begin, r.end - r.begin))});
    return tokens;
}

// Word counts are compared first, so "картыпроекта", a single word, fails against two. Then each
// pair must share a lower form or stem: "ключу" and "ключа" meet at "ключ", while "уму" and "ума"
// have stems too short to keep and differ as written. Last come the gaps, equal byte for byte or
// both non-empty white space; a hyphen matches a hyphen but not a space.
TEST(WindowMatches, ComparesWordsByFormOrStemAndGapsByBytesOrWhiteSpace) {
    struct Case {
        std::string_view body;
        std::string_view phrase;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"Карты проекта", "карта проекта", true},
        {"карты  проекта", "карта проекта", true},
        {"карты\u00A0проекта", "карта\tпроекта", true},
        {"карты-проекта", "карта-проекта", true},
        {"карты-проекта", "карта проекта", false},
        {"картыпроекта", "карта проекта", false},
        {"API", "api", true},
        {"APIs", "API", false},
        // Stems shorter than three letters do not count.
        {"уму", "ума", false},
        {"ключу", "ключа", true},
        {"карты", "карта проекта", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_matches(tokens_of(c.body), tokens_of(c.phrase), c.body, c.phrase), c.matches)
            << c.body << " / " << c.phrase;
    }
}

struct LinkCase {
    std::string_view name;
    std::string body;
    std::string phrase;
    // A case written with `{}` here has no protected range, so the whole body is open to the
    // search.
    std::optional<ByteRange> leave_alone;
    // Empty when the body must stay as it was.
    std::string linked;
};

// For "Our API is small." the mention spans bytes 4 to 7 and the link `[API](card:x)` is 13 bytes,
// so the placement is start 4 and growth 10, and the body goes from 17 to 27 bytes.
void check_link_cases(const std::vector<LinkCase>& cases) {
    for (const LinkCase& c : cases) {
        std::string body = c.body;
        const auto placed = link_phrase_in_body(body, c.phrase, "x", c.leave_alone);
        // A refusal has two halves: no placement is returned, and the body is byte for byte what
        // it was.
        if (c.linked.empty()) {
            EXPECT_FALSE(placed.has_value()) << c.name;
            EXPECT_EQ(body, c.body) << c.name;
            continue;
        }
        EXPECT_EQ(body, c.linked) << c.name;
        // FAIL returns from this function, so the dereferences below run only with a placement. It
        // also skips the cases left in the table, and it needs the function to return void.
        if (!placed.has_value()) FAIL() << c.name;
        // The link starts where the placement says and the body grew by its growth.
        EXPECT_EQ(body.size() - c.body.size(), placed->growth) << c.name;
        // Nothing before the link may change, which is what lets a caller shift later offsets by
        // the growth alone.
        EXPECT_EQ(body.substr(0, placed->start), c.body.substr(0, placed->start)) << c.name;
        EXPECT_EQ(body[placed->start], '[') << c.name;
    }
}

// A boundary is asked for only at an end where the phrase itself has a word character: "API" is
// refused in "xAPI", "_API" and "APIs", but "(beta)" links between "x" and "y". A rejected
// occurrence does not end the search, so "APIs, API." links the second.
TEST(LinkPhraseInBody, LinksWholeWordMentions) {
    check_link_cases({
        {"single mention", "Our API is small.", "API", {}, "Our [API](card:x) is small."},
        {"only a longer word", "Our APIs are small.", "API", {}, ""},
        {"word character before", "xAPI and _API", "API", {}, ""},
        {"first whole-word one", "APIs, API.", "API", {}, "APIs, [API](card:x)."},
        {"at both ends of the body", "API", "API", {}, "[API](card:x)"},
        {"trimmed phrase", "Use the API.", "  API\t", {}, "Use the [API](card:x)."},
        {"non-word ends need no boundary", "see x(beta)y", "(beta)", {}, "see x[(beta)](card:x)y"},
        {"not found", "Nothing here.", "API", {}, ""},
    });
}

// The search has two passes. An exact match in any piece wins before inflected ones are tried, so
// a later "Карта проекта" beats an earlier "карты проекта". In the loose pass a mention differing
// only in case wins at once; otherwise the first match is taken. The label comes from the body,
// not the phrase, so the sentence keeps its grammar.
TEST(LinkPhraseInBody, RussianInflectionsMatchThroughStems) {
    check_link_cases({
        {"inflected form keeps the body's wording",
         "Обзор карты проекта и всё.",
         "Карта проекта",
         {},
         "Обзор [карты проекта](card:x) и всё."},
        {"case-only match beats an earlier inflected one",
         "Про карты проекта. Карта Проекта здесь.",
         "карта проекта",
         {},
         "Про карты проекта. [Карта Проекта](card:x) здесь."},
        {"exact match beats an earlier inflected one",
         "Про карты проекта. Карта проекта здесь.",
         "Карта проекта",
         {},
         "Про карты проекта. [Карта проекта](card:x) здесь."},
        {"first inflected mention",
         "Про карты проекта и карту проекта.",
         "Карта проекта",
         {},
         "Про [карты проекта](card:x) и карту проекта."},
        {"white space gaps may differ",
         "Обзор карты   проекта.",
         "Карта проекта",
         {},
         "Обзор [карты   проекта](card:x)."},
        {"loose match needs word characters at both ends", "Обзор карты проекта.", "Карта проекта!", {}, ""},
    });
}

// Each text event of the parser is searched by itself, and a soft line break ends one, so a phrase
// broken over two lines is not found even though its words match. Link, image and code block
// content is skipped until the element closes. Emphasis markers lie outside the text range and so
// end up around the link.
TEST(LinkPhraseInBody, SearchesOnlyPlainTextPieces) {
    check_link_cases({
        {"inside a link", "See [the API](https://x.org).", "API", {}, ""},
        {"inside a card link", "See [the API](card:y).", "API", {}, ""},
        {"inside an image description", "![API diagram](api.png)", "API", {}, ""},
        {"after an image description", "![API](api.png) and API", "API", {}, "![API](api.png) and [API](card:x)"},
        {"inside a fenced code block", "```\nAPI\n```", "API", {}, ""},
        {"inside an indented code block", "Intro\n\n    API\n", "API", {}, ""},
        {"after a code block", "```\nAPI\n```\n\nAPI", "API", {}, "```\nAPI\n```\n\n[API](card:x)"},
        {"after a skipped piece", "[API](https://x.org) and API", "API", {}, "[API](https://x.org) and [API](card:x)"},
        {"inside a heading", "# The API\n\nText.", "API", {}, "# The [API](card:x)\n\nText."},
        {"inside emphasis and a list", "- the *API*", "API", {}, "- the *[API](card:x)*"},
        {"inside a block quote", "> The API", "API", {}, "> The [API](card:x)"},
        {"inside raw HTML", "<span title=\"API\">x</span>", "API", {}, ""},
        {"split by a line break", "Обзор карты\nпроекта.", "Карта проекта", {}, ""},
        {"exact phrase split by a line break", "the big\nAPI", "big API", {}, ""},
    });
}

// A code span is compared by its content but replaced over its full range, backticks included.
// Markdown strips one space from each side of `` make ``, so it equals "make". There is no search
// inside a span, so "make all" does not match. Pieces are tried in text order, which lets an
// earlier span win over later plain text.
TEST(LinkPhraseInBody, InlineCodeEqualToThePhraseKeepsItsBackticks) {
    check_link_cases({
        {"code span", "Run `make` first.", "make", {}, "Run [`make`](card:x) first."},
        {"double backticks", "Run `` make `` first.", "make", {}, "Run [`` make ``](card:x) first."},
        {"code that only contains it", "Run `make all` first.", "make", {}, ""},
        {"code span before a text mention wins", "`make` or make", "make", {}, "[`make`](card:x) or make"},
    });
}

TEST(LinkPhraseInBody, RefusesPhrasesThatAreEmptyTooLongOrMultiLine) {
    const std::string word160(160, 'a');
    const std::string word161(161, 'a');
    // The limit counts characters, not bytes: these 160 letters take 320 bytes and must still be
    // accepted.
    const std::string cyrillic160 = [] {
        std::string s;
        for (int i = 0; i < 160; ++i) s.append("я");
        return s;
    }();
    // Where a refused phrase is long or holds a line feed, the body contains it word for word, so
    // the refusal comes from the phrase rule and not from a missing mention. Trimming comes first
    // and takes the no-break space too, which leaves the white space case empty.
    check_link_cases({
        {"160 characters", concat("x ", word160, " y"), word160, {}, concat("x [", word160, "](card:x) y")},
        {"160 two-byte characters", cyrillic160, cyrillic160, {}, concat("[", cyrillic160, "](card:x)")},
        {"161 characters", concat("x ", word161, " y"), word161, {}, ""},
        {"line feed", "one\ntwo", "one\ntwo", {}, ""},
        {"carriage return", "one two", "one\rtwo", {}, ""},
        {"empty", "text", "", {}, ""},
        {"white space only", "a b", " \u00A0 ", {}, ""},
    });
}

// The phrase is looked for as raw source, and only the label is escaped, so growth covers the
// added backslash: "a [b" is 4 bytes and its link 15, a growth of 11.
TEST(LinkPhraseInBody, EscapesTheLabel) {
    check_link_cases({
        {"bracket", "see a [b here", "a [b", {}, "see [a \\[b](card:x) here"},
        {"backslash", "path C:\\dir here", "C:\\dir", {}, "path [C:\\\\dir](card:x) here"},
    });
}

TEST(LinkPhraseInBody, LeavesTheGivenRangeAlone) {
    const std::string body = "API first, API second.";
    const std::string russian = "Обзор карты проекта. Карты проекта.";
    // This is a byte offset, 11 here: five two-byte letters and a space. The one-byte range built
    // from it covers only half of the "к", and that overlap is enough to rule the whole mention
    // out. A range ending exactly where a mention begins, or starting where it ends, does not.
    const std::size_t first_mention = russian.find("карты");
    check_link_cases({
        {"exact mention inside the range", body, "API", ByteRange{0, 3}, "API first, [API](card:x) second."},
        {"range only touching the mention", body, "API", ByteRange{3, 5}, "[API](card:x) first, API second."},
        {"loose mention overlapping the range", russian, "Карта проекта", ByteRange{first_mention, first_mention + 1},
         "Обзор карты проекта. [Карты проекта](card:x)."},
        {"code span inside the range", "`make` or `make`", "make", ByteRange{0, 6}, "`make` or [`make`](card:x)"},
    });
}

// The set of linked ids after the edit must equal the set before it plus x. In the first case y
// drops out, so the edit is discarded; the space in the second keeps `[foo]` a reference of its
// own and both ids remain.
TEST(LinkPhraseInBody, RefusesEditsThatChangeWhichCardsAreLinked) {
    // "[foo][API]" reads as a full reference with an unknown label, so the link to y would vanish.
    check_link_cases({
        {"reference swallowed", "[foo]API\n\n[foo]: card:y", "API", {}, ""},
        {"reference kept", "[foo] API\n\n[foo]: card:y", "API", {}, "[foo] [API](card:x)\n\n[foo]: card:y"},
    });
}

struct RewriteCase {
    std::string_view name;
    std::string text;
    // None when the text must be left as it is.
    std::optional<std::string> folded;
};

// Comparing optionals checks both things at once: whether anything folded and, if so, the exact
// text.
void check_rewrite_cases(const std::vector<RewriteCase>& cases) {
    for (const RewriteCase& c : cases) EXPECT_EQ(rewrite_links(c.text), c.folded) << c.name;
}

// Placing a link before the trailer moves the trailer. In the first case "Alpha" at byte 9 grows
// by 10, so the trailer's start goes from 17 to 27 before the line is rewritten. Links that find a
// mention, or whose card is linked elsewhere, leave the line; an emptied line goes together with
// one blank line, the one after it if there is one, else the one before. A trailer that keeps
// every link yields the same text, which is reported as none.
TEST(RewriteLinks, FoldsTrailerLinksWhoseTitlesOccur) {
    check_rewrite_cases({
        {"one title occurs", "Intro on Alpha.\n\nRelated cards — [Alpha](card:a) · [Beta](card:b)",
         "Intro on [Alpha](card:a).\n\nRelated cards — [Beta](card:b)"},
        {"both occur: trailer and blank line go",
         "Alpha, then Beta.\n\nRelated cards — [Alpha](card:a) · [Beta](card:b)",
         "[Alpha](card:a), then [Beta](card:b)."},
        {"trailer first: the blank line after it goes", "Related cards — [Alpha](card:a)\n\nAbout Alpha.",
         "About [Alpha](card:a)."},
        {"between paragraphs", "About Alpha.\n\nПодробнее — [Alpha](card:a) · [Beta](card:b)\n\nMore.",
         "About [Alpha](card:a).\n\nПодробнее — [Beta](card:b)\n\nMore."},
        {"heading on its own line", "Alpha.\n\nRelated cards\n\n[Alpha](card:a)", "[Alpha](card:a)."},
        {"Russian heading on its own line", "Про карты проекта.\n\nСвязанные карточки\n\n[Карта проекта](card:m)",
         "Про [карты проекта](card:m)."},
        {"title from the label's plain text", "Run make.\n\nRead more — [**run** `make`](card:m)",
         "[Run make](card:m)."},
        {"whole text is the trailer", "Read more — [A](card:a)", std::nullopt},
        {"no title occurs", "Intro.\n\nRelated cards — [Alpha](card:a)", std::nullopt},
        {"already linked elsewhere: dropped",
         "See [Alpha](card:a).\n\nRelated cards — [Alpha](card:a) · [Beta](card:b)",
         "See [Alpha](card:a).\n\nRelated cards — [Beta](card:b)"},
        {"already linked after the trailer", "Related cards — [Alpha](card:a)\n\nSee [it](card:a).",
         "See [it](card:a)."},
        {"every trailer folds", "Alpha. Beta.\n\nRead more — [Alpha](card:a)\n\nRelated cards — [Beta](card:b)",
         "[Alpha](card:a). [Beta](card:b)."},
    });
}

// Each text opens with "Alpha", so a wrongly accepted trailer would fold and show. A trailer must
// start the text or follow a blank line, must end the text or come before a blank line, and must
// equal its card links joined by " · " exactly. In the open code block the parser sees no links at
// all.
TEST(RewriteLinks, LeavesMalformedTrailersUntouched) {
    check_rewrite_cases({
        {"more text on the line", "Alpha.\n\nRelated cards — [Alpha](card:a) and more", std::nullopt},
        {"other separator", "Alpha.\n\nRelated cards — [Alpha](card:a), [Beta](card:b)", std::nullopt},
        {"separator at the end", "Alpha.\n\nRelated cards — [Alpha](card:a) · ", std::nullopt},
        {"not a card link", "Alpha.\n\nRelated cards — [Alpha](https://x.org)", std::nullopt},
        {"prefix inside a paragraph", "Alpha. Related cards — [Alpha](card:a)", std::nullopt},
        {"prefix after one line feed", "Alpha.\nRelated cards — [Alpha](card:a)", std::nullopt},
        {"one line feed then text", "Alpha.\n\nRelated cards — [Alpha](card:a)\nmore", std::nullopt},
        {"hyphen instead of a dash", "Alpha.\n\nRelated cards - [Alpha](card:a)", std::nullopt},
        {"inside an open code block", "Alpha.\n\n```\n\nRelated cards — [Alpha](card:a)", std::nullopt},
    });
}

TEST(RewriteLinks, OnceFoldsOneTrailerInPrefixOrder) {
    // "Related cards — " is tried after "Read more — ", wherever each stands.
    const std::string text = "Alpha. Beta.\n\nRelated cards — [Alpha](card:a)\n\nRead more — [Beta](card:b)";
    // Alpha is mentioned too, yet its trailer stays: one call returns after the first trailer that
    // folds. `rewrite_links` repeats the call until none does.
    EXPECT_EQ(rewrite_links_once(text), "Alpha. [Beta](card:b).\n\nRelated cards — [Alpha](card:a)");
    EXPECT_EQ(rewrite_links_once("Nothing to fold."), std::nullopt);
}

Card card_with_body(std::string body) {
    Card card;
    card.id = "root";
    card.title = "Корень";
    card.body = std::move(body);
    return card;
}

// Old trailers fold before anything else, then each card not yet linked is looked for by its
// phrase and next by its link text. What finds no mention goes to the trailer in request order.
TEST(LinkNewCards, LinksInPlaceOrInATrailer) {
    struct Case {
        std::string_view name;
        std::string body;
        std::vector<NewCardLink> requests;
        // Only the opening word: `link_new_cards` adds the dash itself.
        std::string heading;
        std::string linked;
    };
    // In the open fence case a trailer at the end would be read as code and link nothing, so it
    // goes to the top. In the last case the first link moves "Beta" from byte 7 to 17, so ranges
    // kept from before that link would cut the wrong text; the pieces have to be gathered again
    // after each link.
    const std::vector<Case> cases = {
        {"phrase in place", "Intro on Alpha.", {{"a", "Layer", "Alpha"}}, "Read more", "Intro on [Alpha](card:a)."},
        {"link text when the phrase is missing",
         "Intro on the Layer.",
         {{"a", "Layer", "Alpha"}},
         "Read more",
         "Intro on the [Layer](card:a)."},
        {"phrase before link text",
         "Layer and Alpha.",
         {{"a", "Layer", "Alpha"}},
         "Read more",
         "Layer and [Alpha](card:a)."},
        {"trailer for the rest",
         "Intro on Alpha.",
         {{"a", "Alpha", std::nullopt}, {"b", "Beta", "Beta"}, {"c", "Gamma", {}}},
         "Related cards",
         "Intro on [Alpha](card:a).\n\nRelated cards — [Beta](card:b) · [Gamma](card:c)"},
        {"escaped trailer label",
         "Intro.",
         {{"b", "a [b]\nc", std::nullopt}},
         "Подробнее",
         "Intro.\n\nПодробнее — [a \\[b\\] c](card:b)"},
        {"already linked card unchanged",
         "See [it](card:a).",
         {{"a", "Alpha", "Alpha"}},
         "Read more",
         "See [it](card:a)."},
        {"open fence puts the trailer first",
         "Intro\n\n```\ncode",
         {{"b", "Beta", std::nullopt}},
         "Read more",
         "Read more — [Beta](card:b)\n\nIntro\n\n```\ncode"},
        {"old trailer folds first",
         "Alpha.\n\nRelated cards — [Alpha](card:a)",
         {{"b", "Beta", std::nullopt}},
         "Related cards",
         "[Alpha](card:a).\n\nRelated cards — [Beta](card:b)"},
        {"no requests", "Intro.", {}, "Read more", "Intro."},
        {"several in place, each found in the body as the links before left it",
         "Alpha, Beta and `Gamma`; потом дельты.",
         {{"a", "Layer", "Alpha"}, {"b", "Layer", "Beta"}, {"c", "Layer", "Gamma"}, {"d", "Слой", "Дельта"}},
         "Read more",
         "[Alpha](card:a), [Beta](card:b) and [`Gamma`](card:c); потом [дельты](card:d)."},
    };
    for (const Case& c : cases) {
        Card card = card_with_body(c.body);
        ASSERT_TRUE(link_new_cards(card, c.requests, c.heading).has_value()) << c.name;
        EXPECT_EQ(card.body, c.linked) << c.name;
    }
}

// A bare link target cannot hold a space, so `[Beta](card:bad id)` is plain text to the parser.
// The trailer fails at the end and again at the top, and the final check that every requested id
// is linked returns the error, naming the card by its title.
TEST(LinkNewCards, FailsWhenAnIdCannotBeLinked) {
    Card card = card_with_body("Intro.");
    const std::vector<NewCardLink> requests = {{"bad id", "Beta", std::nullopt}};
    const Result<void> result = link_new_cards(card, requests, "Read more");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Не удалось связать новые карточки с «Корень»");
}

Card project_card(std::string id, std::string body) {
    Card card;
    // Copied rather than moved, since the title below still reads `id`.
    card.id = id;
    card.title = concat("Title ", id);
    card.body = std::move(body);
    return card;
}

TEST(MigrateCardLinks, FoldsTrailersAndKeepsMatchingDependencyHashesMatching) {
    Project project;
    project.rootCardId = "root";
    project.cards = {
        project_card("root", "About Alpha.\n\nRelated cards — [Alpha](card:a)"),
        project_card("a", "Alpha text."),
        project_card("fresh", "Depends on the root."),
        project_card("stale", "Depends on it too."),
        project_card("other", "Unfoldable.\n\nRelated cards — [Gone](card:g)"),
    };
    // Hashes have to be taken before the migration, because folding changes the root's body and
    // with it the root's hash.
    const std::string root_hash = card_content_hash(project.cards[0]);
    const std::string other_hash = card_content_hash(project.cards[4]);
    const std::string stale_hash(64, '0');
    // "fresh" records the hashes both cards have now, so its root entry must move along with the
    // fold. Its "other" entry must not change, since that trailer's title has no mention to fold
    // into.
    project.cards[2].dependencyHashes = {{"root", root_hash}, {"other", other_hash}};
    project.cards[3].dependencyHashes = {{"root", stale_hash}};
    // A matching hash under another card's key is not the root's hash.
    project.cards[1].dependencyHashes = {{"a", root_hash}};

    migrate_card_links(project);

    EXPECT_EQ(project.cards[0].body, "About [Alpha](card:a).");
    EXPECT_EQ(project.cards[4].body, "Unfoldable.\n\nRelated cards — [Gone](card:g)");
    // The root's hash is computed again from the folded card, so the test asks that the entry
    // matches the card as it now is, not just that it changed.
    const std::map<std::string, std::string> fresh = {{"other", other_hash},
                                                      {"root", card_content_hash(project.cards[0])}};
    EXPECT_EQ(project.cards[2].dependencyHashes, fresh);
    // An entry is replaced only when both its card id and its old hash match a changed card. This
    // one fails on the hash and the next on the id, so a dependency that was out of date still
    // shows as such.
    EXPECT_EQ(project.cards[3].dependencyHashes.at("root"), stale_hash);
    EXPECT_EQ(project.cards[1].dependencyHashes.at("a"), root_hash);
}

TEST(MigrateCardLinks, LeavesAProjectWithoutTrailersAsItWas) {
    Project project;
    project.cards = {project_card("root", "See [Alpha](card:a)."), project_card("a", "Alpha.")};
    project.cards[1].dependencyHashes = {{"root", card_content_hash(project.cards[0])}};
    // Copied once the dependency hash is set, so the comparison covers hashes as well as bodies.
    // With no body folded the migration returns before it looks at any hash.
    const Project before = project;
    migrate_card_links(project);
    EXPECT_EQ(project, before);
}

}  // namespace
}  // namespace mirrowlane::model
