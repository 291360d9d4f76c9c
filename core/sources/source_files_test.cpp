/*
 * Runs the source checks against real files in a temporary tree. Most tests record a source from
 * one text, write another text to disk, refresh, and compare the flags, the text shown and the
 * whole resulting source. Since a SourceFiles set caches what it reads, the fixture's refresh
 * builds a new set for each call; the tests about caching and reading ahead hold on to their own
 * sets and rewrite files behind them. The last tests cover folder names and folder sets.
 */
#include "core/sources/source_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/base/sha256.hpp"
#include "core/sources/lines.hpp"
#include "core/sources/test_tree.hpp"

namespace mirrowlane::sources {
namespace {

using model::Source;
using testing::os_error;
using testing::TempTree;
namespace fs = std::filesystem;

// "tag{from}\n" to "tag{to}\n": lines no other block repeats.
std::string block(std::string_view tag, int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text.append(tag).append(std::to_string(i)).append("\n");
    return text;
}

// The same lines joined as a fragment's text: no final line feed.
std::string fragment(std::string_view tag, int from, int to) {
    // Needs from <= to, since an empty block has no line feed to drop.
    std::string text = block(tag, from, to);
    text.pop_back();
    return text;
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out.append(text);
    return out;
}

// Which optional clues a source carries. They steer the search: the excerpt is tried first, then
// the anchor, and the windows near the old start only without an anchor.
struct Recorded {
    bool excerpt = true;
    bool anchor = true;
};

// A source as card generation records it: `fragment_text` at `start`-`end` of `file`.
Source recorded(std::string_view file, std::string path, std::uint64_t start, std::uint64_t end,
                std::string_view fragment_text, Recorded what = {}) {
    // Nothing here checks that `fragment_text` really stands at `start`-`end`; the caller has to
    // pass matching values.
    Source s;
    s.path = std::move(path);
    // Covers the whole file text. Passing a text other than the one on disk is how a test makes
    // the file count as changed.
    s.sha256 = sha256_hex(file);
    s.startLine = start;
    s.endLine = end;
    s.fragmentSha256 = sha256_hex(fragment_text);
    // For a fragment of one line find returns npos, and substr then takes the whole text, which is
    // the anchor line.
    if (what.anchor) s.fragmentAnchor = sha256_hex(fragment_text.substr(0, fragment_text.find('\n')));
    if (what.excerpt) s.excerpt = std::string(fragment_text);
    return s;
}

class RefreshSource : public ::testing::Test {
protected:
    // A new set on each call, so a file written just before is read afresh.
    SourceFiles files() { return source_folder_set(tree.project(), {}); }

    Result<SourceRefresh> refresh(const Source& source) {
        SourceFiles set = files();
        return refresh_source(set, source);
    }

    TempTree tree;
};

// The fragment "f1".."f10" at lines 150-159, between lines nothing else repeats.
const std::string kBefore = block("a", 1, 149) + block("f", 1, 10) + block("z", 1, 250);
// The digest and excerpt are taken over this form, without the final line feed.
const std::string kFragment = fragment("f", 1, 10);

// Records a source against `before`, writes `after` in its place and expects the fragment at
// `found`, or the stored source untouched.
TEST_F(RefreshSource, FindsAMovedFragmentOrKeepsTheStoredSource) {
    // The defaults describe the fragment at 150-159 of kBefore, so a case spells out only what
    // differs.
    struct Case {
        std::string_view name;
        Recorded what;
        std::string after;
        std::optional<LineRange> found;  // none: not found again
        std::string before = kBefore;
        LineRange range = {150, 159};
        std::string text = kFragment;
        bool stale_anchor = false;
    };
    const Recorded excerpt_only{.excerpt = true, .anchor = false};
    // Without an excerpt the search goes by the anchor line, at any distance.
    const Recorded anchor_only{.excerpt = false, .anchor = true};
    // With neither clue only windows starting within 60 lines of the recorded start are tried.
    const Recorded neither{.excerpt = false, .anchor = false};
    // Opens with the fragment's first line but goes on differently, so each copy uses up one
    // anchor candidate without matching. 63 copies add 126 lines and leave the real fragment as
    // the 64th candidate, at 150 + 126 = 276; one more copy makes it the 65th, past
    // kAnchorCandidates.
    const std::string decoy = "f1\ndecoy\n";
    // One line more than kNearbyLines, so the nearby search gives up before hashing a window.
    const std::string long_block = block("f", 1, 121);
    // Lines added above shift the start by their number: 60 lines move 150 to 210, the last start
    // within reach, and 61 put it outside. Upwards, dropping a1 to a60 leaves 89 lines and puts
    // the fragment at 90. When the excerpt occurs twice the search does not stop there but goes on
    // to the anchor, which finds the same two places and gives no answer.
    const std::vector<Case> cases = {
        {"grew ten lines above, by excerpt", {}, block("n", 1, 10) + kBefore, LineRange{160, 169}},
        {"changed elsewhere, in place",
         {},
         block("a", 1, 149) + block("f", 1, 10) + block("y", 1, 250),
         LineRange{150, 159}},
        {"saved with CR LF, in place", neither,
         [] {
             // The file digest changes while the fragment must still match at its old lines, so a
             // carriage return must not count as part of a line.
             std::string crlf;
             for (char c : kBefore) c == '\n' ? crlf.append("\r\n") : crlf.append(1, c);
             return crlf;
         }(),
         LineRange{150, 159}},
        {"far away, by excerpt", excerpt_only, block("n", 1, 5000) + kBefore, LineRange{5150, 5159}},
        {"far away, by anchor", anchor_only, block("n", 1, 300) + kBefore, LineRange{450, 459}},
        {"60 lines down, nearby", neither, block("n", 1, 60) + kBefore, LineRange{210, 219}},
        {"61 lines down, not nearby", neither, block("n", 1, 61) + kBefore, std::nullopt},
        {"60 lines up, nearby", neither, block("a", 61, 149) + block("f", 1, 10) + block("z", 1, 250),
         LineRange{90, 99}},
        {"61 lines up, not nearby", neither, block("a", 62, 149) + block("f", 1, 10) + block("z", 1, 250),
         std::nullopt},
        {"nearby stops at the first line",
         neither,
         block("f", 1, 10) + block("z", 1, 250),
         LineRange{1, 10},
         block("a", 1, 29) + block("f", 1, 10) + block("z", 1, 250),
         {30, 39}},
        {"nearby stops at the last window",
         neither,
         block("a", 1, 130) + block("f", 1, 10),
         LineRange{131, 140},
         block("a", 1, 100) + block("f", 1, 10) + block("z", 1, 20),
         {101, 110}},
        {"120 lines moved one down, nearby",
         neither,
         "new\n" + block("a", 1, 149) + block("f", 1, 120),
         LineRange{151, 270},
         block("a", 1, 149) + block("f", 1, 120),
         {150, 269},
         fragment("f", 1, 120)},
        {"121 lines are never sought nearby",
         neither,
         "new\n" + block("a", 1, 149) + long_block,
         std::nullopt,
         block("a", 1, 149) + long_block,
         {150, 270},
         fragment("f", 1, 121)},
        {"twice nearby", neither,
         block("n", 1, 5) + block("a", 1, 149) + block("f", 1, 10) + block("y", 1, 20) + block("f", 1, 10) +
             block("z", 1, 250),
         std::nullopt},
        {"excerpt twice, anchor sees both", {}, block("n", 1, 5) + kBefore + block("f", 1, 10), std::nullopt},
        {"anchor twice", anchor_only, block("n", 1, 5) + kBefore + block("f", 1, 10), std::nullopt},
        {"64th anchor candidate is hashed", anchor_only, repeat(decoy, 63) + kBefore, LineRange{276, 285}},
        {"65th anchor candidate ends the search", anchor_only, repeat(decoy, 64) + kBefore, std::nullopt},
        // Nearby windows are for sources without an anchor; an anchor that names no line ends the search.
        {"stale anchor, fragment nearby",
         anchor_only,
         block("n", 1, 3) + kBefore,
         std::nullopt,
         kBefore,
         {150, 159},
         kFragment,
         true},
        {"one line of it edited",
         {},
         block("n", 1, 3) + block("a", 1, 149) + block("f", 1, 4) + "edited\n" + block("f", 6, 10) + block("z", 1, 250),
         std::nullopt},
        {"deleted", {}, block("a", 1, 149) + block("z", 1, 250), std::nullopt},
        {"emptied", {}, "", std::nullopt},
    };

    for (const Case& c : cases) {
        Source source = recorded(c.before, "src/file.txt", c.range.start, c.range.end, c.text, c.what);
        // A well-formed digest that no line has. The search ends with no candidate, although the
        // fragment moved just three lines and a nearby search would have found it.
        if (c.stale_anchor) source.fragmentAnchor = sha256_hex(std::string_view("a line no longer there"));
        // Overwrites the previous case's file at the same path, which works because refresh starts
        // from an empty cache.
        tree.write("project/src/file.txt", c.after);
        Result<SourceRefresh> got = refresh(source);
        ASSERT_TRUE(got) << c.name << ": " << got.error().joined();
        if (c.found) {
            EXPECT_TRUE(got->intact) << c.name;
            EXPECT_FALSE(got->changed) << c.name;
            EXPECT_EQ(got->text, c.text) << c.name;
            // Apart from the file digest, the place and the anchor, the source must come back as
            // recorded; in particular, one stored without an excerpt must not gain one.
            Source expected = source;
            expected.sha256 = sha256_hex(c.after);
            expected.startLine = c.found->start;
            expected.endLine = c.found->end;
            // Expected even when the source was recorded without an anchor: a confirmed fragment
            // gets one, so the next search can use it.
            expected.fragmentAnchor = sha256_hex(std::string_view(c.text).substr(0, c.text.find('\n')));
            EXPECT_EQ(got->source, expected) << c.name;
        } else {
            EXPECT_TRUE(got->changed) << c.name;
            EXPECT_FALSE(got->intact) << c.name;
            // Never the text that now stands at the old lines: the stored record stays whole.
            EXPECT_EQ(got->source, source) << c.name;
        }
    }
}

// The text handed out comes from the current file, while the source handed back is the stored one;
// the two are meant to disagree here.
TEST_F(RefreshSource, UnconfirmedFragmentStillShowsTheTextNowAtItsLines) {
    struct Case {
        std::string_view name;
        std::string after;
        std::string text;
    };
    const Case cases[] = {
        {"range still in the file", block("n", 1, 5) + kBefore + block("f", 1, 10),
         fragment("a", 145, 149) + "\n" + fragment("f", 1, 5)},
        {"file now shorter than the start", block("q", 1, 100), fragment("q", 1, 80)},
        {"end past the end", block("a", 1, 155), fragment("a", 150, 155)},
    };
    for (const Case& c : cases) {
        const Source source = recorded(kBefore, "f.txt", 150, 159, kFragment);
        tree.write("project/f.txt", c.after);
        Result<SourceRefresh> got = refresh(source);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->text, c.text) << c.name;
        EXPECT_TRUE(got->changed) << c.name;
        EXPECT_EQ(got->source, source) << c.name;
    }
}

TEST_F(RefreshSource, UnchangedFileKeepsTheSourceAndRaisesNoFlag) {
    tree.write("project/f.txt", kBefore);
    const Source source = recorded(kBefore, "f.txt", 150, 159, kFragment);
    Result<SourceRefresh> got = refresh(source);
    ASSERT_TRUE(got);
    // The refreshed source is assembled field by field, so full equality shows that an unchanged
    // file reproduces the digests, anchor, lines and excerpt as recorded. Both flags are left at
    // false.
    EXPECT_EQ(*got, (SourceRefresh{.source = source, .text = kFragment}));

    // A source with no range of its own stands for the start of its file.
    Source whole;
    whole.path = "f.txt";
    whole.sha256 = sha256_hex(kBefore);
    got = refresh(whole);
    ASSERT_TRUE(got);
    // The first 80 lines are shown, but no range, fragment digest or excerpt is added to the
    // source.
    EXPECT_EQ(*got, (SourceRefresh{.source = whole, .text = fragment("a", 1, 80)}));
}

TEST_F(RefreshSource, AChangedFileWithoutFragmentDigestCountsAsChanged) {
    // Nothing can confirm the cited text, so the card is stale and the record stays as written.
    tree.write("project/f.txt", "new\n" + kBefore);
    Source source = recorded(kBefore, "f.txt", 150, 159, kFragment, {.excerpt = true, .anchor = false});
    // The excerpt still occurs once in the new text, but no search starts without a fragment
    // digest to confirm it by.
    source.fragmentSha256.reset();
    Result<SourceRefresh> got = refresh(source);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->changed);
    EXPECT_FALSE(got->intact);
    EXPECT_EQ(got->source, source);
    EXPECT_EQ(got->text, "a149\n" + fragment("f", 1, 9));
}

TEST_F(RefreshSource, AGoneFileKeepsTheRecord) {
    struct Case {
        std::string_view name;
        bool had_digest;
    };
    // A missing file counts as changed only if a digest shows it was once read; a source without
    // one raises no flag.
    for (const Case c : {Case{"recorded digest", true}, Case{"no digest", false}}) {
        Source source = recorded(kBefore, "gone.txt", 150, 159, kFragment);
        // Replaces the record with one that has no digest or range, to show that even its excerpt
        // is not offered as the current text.
        if (!c.had_digest) source = Source{.path = "gone.txt", .excerpt = "old"};
        Result<SourceRefresh> got = refresh(source);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, (SourceRefresh{.source = source, .text = std::nullopt, .changed = c.had_digest})) << c.name;
    }
}

TEST_F(RefreshSource, FolderIdPicksTheFolder) {
    tree.write("project/f.txt", "primary text");
    tree.write("other/f.txt", "other text");
    const std::vector<ProjectFolder> folders = {
        {.id = "folder-aaaaaaaaaaaaaaaaaaaaaaaa", .path = tree.root() / "other"}};
    struct Case {
        std::string_view name;
        std::optional<std::string> folder_id;
        std::optional<std::string> text;
        bool touched;  // false: the source comes back as stored
    };
    const Case cases[] = {
        {"no folder id", std::nullopt, "primary text", true},
        {"primary", "primary", "primary text", true},
        {"linked folder", "folder-aaaaaaaaaaaaaaaaaaaaaaaa", "other text", true},
        {"folder no longer linked", "folder-bbbbbbbbbbbbbbbbbbbbbbbb", "stored excerpt", false},
    };
    for (const Case& c : cases) {
        SourceFiles set = source_folder_set(tree.project(), folders);
        // "0" cannot equal a 64-digit digest, so a file that is read counts as changed and
        // `changed` tells whether a folder was found.
        const Source source{.path = "f.txt", .folderId = c.folder_id, .sha256 = "0", .excerpt = "stored excerpt"};
        Result<SourceRefresh> got = refresh_source(set, source);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->text, c.text) << c.name;
        EXPECT_EQ(got->changed, c.touched) << c.name;
        if (!c.touched) {
            EXPECT_EQ(*got, (SourceRefresh{.source = source, .text = "stored excerpt"})) << c.name;
        }
    }
    // A missing folder id means the primary folder. With none in the set, the source comes back as
    // it was, and without an excerpt there is no text either.
    SourceFiles no_primary = source_folder_set(std::nullopt, folders);
    Result<SourceRefresh> got = refresh_source(no_primary, Source{.path = "f.txt"});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, SourceRefresh{.source = Source{.path = "f.txt"}});
}

TEST_F(RefreshSource, UnreadableFilesFailWithOneMessage) {
    tree.write("outside/secret.txt", "secret");
    // The path itself looks harmless; it is the link's target that lies outside the project.
    tree.link("project/leak.txt", tree.outside() / "secret.txt");
    // 0xE9 opens a three-byte sequence in UTF-8, and a line feed cannot continue it.
    tree.write("project/latin1.txt", "caf\xe9\n");
    // One byte over 8 MiB.
    tree.write("project/big.txt", std::string(8 * 1024 * 1024 + 1, 'x'));
    struct Case {
        std::string_view name;
        std::optional<fs::path> folder;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"link out of the folder", std::nullopt, "leak.txt", "Исходник находится за пределами проекта: leak.txt"},
        {"not UTF-8", std::nullopt, "latin1.txt", "Исходник не в UTF-8: latin1.txt"},
        {"too large", std::nullopt, "big.txt", "Исходник слишком велик: big.txt"},
        {"unsafe path", std::nullopt, "../outside/secret.txt", "Недопустимый путь: ../outside/secret.txt"},
        {"folder gone", tree.root() / "gone", "f.txt", "Папка репозитория недоступна: " + os_error(ENOENT)},
    };
    for (const Case& c : cases) {
        SourceFiles set = source_folder_set(c.folder.value_or(tree.project()), {});
        Result<SourceRefresh> got = refresh_source(set, Source{.path = c.path, .sha256 = "0"});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.message) << c.name;
        // The cached file keeps its error as one joined text, so even the failed folder, whose
        // message has a system error below it, arrives without a separate cause.
        EXPECT_EQ(got.error().cause(), nullptr) << c.name;
    }
}

TEST_F(RefreshSource, ReadsEachFileOncePerSet) {
    tree.write("project/f.txt", kBefore);
    // The same folder under a second id, spelled with a doubled separator: one file all the same.
    const std::vector<ProjectFolder> alias = {{.id = "folder-x", .path = tree.root().string() + "//project"}};
    // Both folders share one cached root, because paths compare by components and the doubled
    // separator makes no difference.
    SourceFiles set = source_folder_set(tree.project(), alias);
    ASSERT_TRUE(refresh_source(set, recorded(kBefore, "f.txt", 150, 159, kFragment)));

    // Rewritten behind the set, which has already read the file.
    tree.write("project/f.txt", "rewritten\n");
    // Recorded against the old text: a second read would give another digest and raise `changed`,
    // so a quiet answer proves the cached file was used.
    Source second = recorded(kBefore, "f.txt", 1, 3, fragment("a", 1, 3));
    second.folderId = "folder-x";
    Result<SourceRefresh> again = refresh_source(set, second);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(again->text, fragment("a", 1, 3));

    // The same source in a new set now meets the rewritten file, which shows that the quiet answer
    // above came from the cache.
    SourceFiles fresh = source_folder_set(std::nullopt, alias);
    again = refresh_source(fresh, second);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->changed);
    // The recorded range 1-3 is clipped to the single line the file now has.
    EXPECT_EQ(again->text, "rewritten");
}

// Files read ahead, several at once, answer every check as files read on their first check do.
TEST_F(RefreshSource, ReadAheadAnswersAsTheFirstCheckWould) {
    // Together with the sources listed further down, this covers each way a read can end: read,
    // missing, unreadable, or no folder to read from.
    tree.write("outside/secret.txt", "secret");
    tree.link("project/leak.txt", tree.outside() / "secret.txt");
    tree.write("project/latin1.txt", "caf\xe9\n");
    tree.write("other/f.txt", kBefore);
    const std::vector<ProjectFolder> folders = {
        {.id = "folder-other", .path = tree.root() / "other"},
        {.id = "folder-alias", .path = tree.root().string() + "//project"},
        {.id = "folder-gone", .path = tree.root() / "gone"},
    };
    std::vector<Source> sources;
    for (int i = 0; i < 24; ++i) {
        const std::string path = "src/f" + std::to_string(i) + ".txt";
        tree.write("project/" + path, kBefore);
        // Files with an odd number carry the digest of another text, so they differ from their
        // record while the fragment is still in place; the even ones match it.
        sources.push_back(recorded(i % 2 == 0 ? kBefore : "older", path, 150, 159, kFragment));
    }
    // Cites f0.txt a second time, and the next source reaches f1.txt again through the alias, so
    // the list holds duplicates that must be read once.
    sources.push_back(recorded(kBefore, "src/f0.txt", 1, 3, fragment("a", 1, 3)));
    sources.push_back(Source{.path = "src/f1.txt", .folderId = "folder-alias", .sha256 = "0"});
    sources.push_back(Source{.path = "f.txt", .folderId = "folder-other", .sha256 = "0"});
    sources.push_back(Source{.path = "f.txt", .folderId = "folder-gone", .sha256 = "0"});
    sources.push_back(Source{.path = "f.txt", .folderId = "folder-unlinked", .sha256 = "0"});
    for (const char* path : {"leak.txt", "latin1.txt", "../outside/secret.txt", "missing.txt"})
        sources.push_back(Source{.path = path, .sha256 = "0"});

    std::vector<const Source*> cited;
    cited.reserve(sources.size());
    // These pointers lead into `sources`, which must not grow from here on.
    for (const Source& source : sources) cited.push_back(&source);
    SourceFiles ahead = source_folder_set(tree.project(), folders);
    read_ahead(ahead, cited);
    // Read by now: what the checks see is what was read ahead.
    tree.write("project/src/f0.txt", "rewritten\n");
    // The control set: it gets no read_ahead, so its files are read at their first check.
    SourceFiles alone = source_folder_set(tree.project(), folders);
    for (const Source& source : sources) {
        const std::string name = source.path + " in " + source.folderId.value_or("primary");
        // Sums up both checks as one text, so that two sets can be compared, errors included.
        const auto outcome = [&](SourceFiles& set) -> std::string {
            auto differs = source_file_differs(set, source);
            auto refreshed = refresh_source(set, source);
            if (!differs || !refreshed) {
                // The quick check must fail exactly when the full refresh does, since callers may
                // rely on it alone.
                EXPECT_EQ(!differs, !refreshed) << name;
                return "error: " + (differs ? refreshed.error() : differs.error()).message();
            }
            return std::string(*differs ? "differs " : "same ") + refreshed->text.value_or("-") +
                   (refreshed->changed ? " changed" : "");
        };
        const std::string got = outcome(ahead);
        // The control set would read the rewritten file, so comparing the two makes no sense here;
        // it is enough that the text read ahead does not show the rewrite.
        if (source.path == "src/f0.txt") {
            EXPECT_EQ(got.find("rewritten"), std::string::npos) << name;
            continue;
        }
        EXPECT_EQ(got, outcome(alone)) << name;
    }
}

TEST_F(RefreshSource, CutsLongTextsByCharacters) {
    // Two-byte letters: a cut by bytes would keep half as many, or split one.
    const std::string long_line = repeat("ж", 16001);
    const std::string fits = repeat("ж", 16000);
    const std::string file = long_line + "\n" + fits + "\n";
    tree.write("project/f.txt", file);
    struct Case {
        std::string_view name;
        std::uint64_t line;
        std::optional<std::string> excerpt;
    };
    const Case cases[] = {
        {"16,001 characters", 1, std::nullopt},
        {"16,000 characters", 2, fits},
    };
    for (const Case& c : cases) {
        const std::string& text = c.line == 1 ? long_line : fits;
        // The digest matches the file on disk, so the source is rebuilt rather than returned as
        // stored, and the rule for keeping an excerpt applies.
        Source source = recorded(file, "f.txt", c.line, c.line, text);
        Result<SourceRefresh> got = refresh(source);
        ASSERT_TRUE(got) << c.name;
        // Both cases show the same text: the longer line loses its last character and the shorter
        // one fits exactly.
        EXPECT_EQ(got->text, fits) << c.name;
        EXPECT_EQ(got->source.excerpt, c.excerpt) << c.name;
        // Taken over the full line, not the cut text, so the 16,001st character still counts.
        EXPECT_EQ(got->source.fragmentSha256, sha256_hex(text)) << c.name;
    }
}

TEST(FolderDisplayName, TakesTheLastName) {
    struct Case {
        std::string path;
        std::string name;
    };
    // "/" and a path ending in ".." have no last name to show and come back whole, as does a lone
    // ".". The stray byte 0xE9 turns into U+FFFD, which is EF BF BD in UTF-8.
    const Case cases[] = {
        {"/home/u/proj", "proj"},
        {"/home/u/proj/", "proj"},
        {"/home/u/proj/.", "proj"},
        {"relative/dir", "dir"},
        {"dir", "dir"},
        {"/", "/"},
        {".", "."},
        {"/home/u/..", "/home/u/.."},
        {"/home/u/Проект", "Проект"},
        {"/home/u/caf\xe9", "caf\xef\xbf\xbd"},
    };
    for (const Case& c : cases) EXPECT_EQ(folder_display_name(c.path), c.name) << c.path;
}

TEST(FolderSets, RecordsAndSets) {
    EXPECT_TRUE(primary_folder_record(std::nullopt).empty());
    EXPECT_EQ(primary_folder_record(fs::path("/home/u/proj")),
              (std::vector<ProjectFolder>{{.id = "primary", .name = "proj", .path = "/home/u/proj"}}));

    const std::vector<ProjectFolder> folders = {
        {.id = "folder-1", .name = "a", .path = "/a"},
        {.id = "folder-2", .name = "b", .path = "/b"},
        {.id = "folder-1", .name = "c", .path = "/c"},
    };
    // Three records leave two entries, because the later folder-1 replaces the earlier one; the
    // primary folder is kept apart and not counted in folders().
    SourceFiles set = source_folder_set(fs::path("/p"), folders);
    EXPECT_EQ(set.primary(), fs::path("/p"));
    EXPECT_EQ(set.folders().size(), 2u);
    ASSERT_NE(set.folder_for("folder-1"), nullptr);
    EXPECT_EQ(*set.folder_for("folder-1"), "/c");
    EXPECT_EQ(*set.folder_for(std::nullopt), "/p");
    EXPECT_EQ(*set.folder_for("primary"), "/p");
    EXPECT_EQ(set.folder_for("folder-3"), nullptr);
}

TEST(RepositoryFolder, MakesTheFolderCanonical) {
    TempTree tree;
    tree.link("via", "project");
    tree.write("file.txt", "x");
    // The path goes through a link and ends in "."; both must be resolved for the result to equal
    // the project's own path.
    Result<SourceFiles> set = repository_folder(tree.root() / "via" / ".");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->primary(), tree.project());
    EXPECT_TRUE(set->folders().empty());

    // No path is a valid request for an empty set, not an error.
    Result<SourceFiles> none = repository_folder(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->primary(), std::nullopt);

    struct Case {
        fs::path path;
        int err;
    };
    // The second path exists and resolves, so it gets past the first two checks and fails only for
    // not being a directory.
    for (const Case& c : {Case{tree.root() / "gone", ENOENT}, Case{tree.root() / "file.txt", ENOTDIR}}) {
        Result<SourceFiles> failed = repository_folder(c.path);
        ASSERT_FALSE(failed) << c.path;
        EXPECT_EQ(failed.error().joined(), "Папка репозитория недоступна: " + os_error(c.err)) << c.path;
    }
}

}  // namespace
}  // namespace mirrowlane::sources
