/*
 * Tests the replacement edit from the argument reader up to real files in temporary folders. Most
 * cases go through the Folder fixture: files are written, read once through the read_folder_file
 * tool to fill the draft's read log, then edited through parse_file_edit with results compared as
 * text. The hook that commit_file_edit calls is global to the process, so a test that sets it must
 * clear it before the objects it captured are gone.
 */
#include "app/map_assistant/file_edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/map_assistant/executor.hpp"
#include "app/map_assistant/folder_tools.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/json/writer.hpp"

using namespace mirrowlane;
using namespace mirrowlane::app;
namespace fs = std::filesystem;

namespace {

// Creates missing parent directories and truncates an existing file. The stream is a temporary, so
// the text is flushed and the file closed when the statement ends.
void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}
// Binary mode keeps "\r\n" as it is on disk, which the line-end checks depend on.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Folds both outcomes into one string. The "<ok> " prefix keeps a success from passing for an
// expected error, and shows the returned JSON when a comparison fails.
std::string error_of(const Result<json::Value>& r) { return r ? "<ok> " + json::to_text(*r) : r.error().joined(); }

std::string edit_args(std::string_view path, std::string_view old_text, std::string_view new_text) {
    return json::to_text(
        json::Value{{"folderId", "primary"}, {"path", path}, {"oldText", old_text}, {"newText", new_text}});
}

// A temporary folder served as "primary", with its draft and its list of changes. `dir` must be
// declared before `server`, whose initializer uses its path.
struct Folder {
    TempDir dir;
    MapToolServer server = make_map_draft(model::Project{}, Language::en, {{"primary", "Repo", dir.path()}});
    std::vector<FileChange> changes;
    // One line is enough, because the read record carries the digest of the whole file. An empty
    // file can be read this way too and still gets its record. The folder's file list is built on
    // first use and then kept, so files must be written before the first call. The ASSERT leaves
    // only this helper, not the calling test.
    void read(std::string_view path) {
        auto r = call_map_tool(server, "read_folder_file",
                               json::Value{{"folderId", "primary"}, {"path", path}, {"startLine", 1}, {"endLine", 1}});
        ASSERT_TRUE(r) << r.error().joined();
    }
    Result<json::Value> edit(std::string_view path, std::string_view old_text, std::string_view new_text) {
        return parse_file_edit(server, edit_args(path, old_text, new_text), changes);
    }
    // No replacement file is ever left behind.
    bool no_temporary_files() const {
        // The prefix must match the temporary name built in commit_file_edit, or this check would
        // pass without looking at anything. The iterator does not descend into directory links.
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with(".mirrowlane-edit-")) return false;
        return true;
    }
};

// Pins the exact messages and columns. Columns count from 1: a duplicate `path` is reported at the
// closing quote of the second key, column 18, while a missing key is known only at the closing
// brace, column 40.
TEST(ReplacementReader, IsStrictAboutKeysLengthAndTrailingText) {
    struct Case {
        std::string_view text, message;
    };
    for (auto [text, message] : std::initializer_list<Case>{
             {R"({"folderId":"p","path":"a","oldText":"","newText":"","x":""})",
              "unknown field `x`, expected one of `folderId`, `path`, `oldText`, `newText` at line 1 column 56"},
             {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
             {R"({"folderId":"p","path":"a","oldText":""})", "missing field `newText` at line 1 column 40"},
             {R"(["p","a","o"])", "invalid length 3, expected struct Replacement with 4 elements at line 1 column 13"},
             // Read from text, a surplus element is trailing text, as the keyed form's would be.
             {R"(["p","a","o","n","x"])", "trailing characters at line 1 column 18"},
             {R"({"folderId":"p","path":"a","oldText":"","newText":""} {})", "trailing characters at line 1 column 55"},
             {"7", "invalid type: integer `7`, expected struct Replacement at line 1 column 1"},
         }) {
        auto read = read_replacement(text);
        EXPECT_EQ(read ? std::string("<ok>") : read.error().joined(), message) << text;
    }
    // Keys may come in any order, and white space after the object is not trailing text.
    EXPECT_TRUE(read_replacement(R"({"newText":"n","oldText":"o","path":"a","folderId":"p"}  )"
                                 "\n"));
    auto positional = read_replacement(R"(["p","a","o","n"])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->newText, "n");
}

// "\r\r\n" shows that only the '\r' next to the '\n' belongs to the pair, and "b\r\n" that
// expanding does not notice an existing one. With index 1 left out, the total is 2 + 3 = 5.
TEST(LineEndForms, ReplaceAndExpand) {
    EXPECT_EQ(replace_crlf("plain\n", "\n"), "plain\n");
    EXPECT_EQ(replace_crlf("a\r\nb\r\n", "\n"), "a\nb\n");
    EXPECT_EQ(replace_crlf("a\r\nb\r\n", ""), "ab");
    EXPECT_EQ(replace_crlf("\r\r\n", "|"), "\r|");
    EXPECT_EQ(expand_lf_to_crlf("a\nb\r\n"), "a\r\nb\r\r\n");
    EXPECT_EQ(file_change_total({{"f", "F", "a", "12", "345"}, {"f", "F", "b", "1", "1"}}, 1), 5u);
    EXPECT_EQ(file_change_json({"f", "F", "a", "b", "c"}),
              R"({"folderId":"f","folderName":"F","path":"a","before":"b","after":"c"})");
}

// Walks one folder through the refusals and then through successful edits. The steps build on each
// other: the list must still be empty after the refusals, and later checks rely on the records
// that earlier edits made.
TEST(ReplaceFolderText, EditsAreCheckedInOrder) {
    Folder f;
    write(f.dir.path() / "a.txt", "one two three\n");
    write(f.dir.path() / "aaa.txt", "aaa");
    write(f.dir.path() / "crlf.txt", "x\r\ny\r\n");
    write(f.dir.path() / "mixed.txt", "x\r\ny\nz\n");
    write(f.dir.path() / "empty.txt", "");
    // The file exists, but nothing has read it yet, so the edit stops at the read log.
    EXPECT_EQ(error_of(f.edit("a.txt", "one", "1")), kReadBeforeEdit);
    EXPECT_EQ(error_of(parse_file_edit(f.server, "{}", f.changes)),
              "Invalid file edit arguments: missing field `folderId` at line 1 column 2");
    EXPECT_EQ(error_of(parse_file_edit(f.server,
                                       json::to_text(json::Value{
                                           {"folderId", "other"}, {"path", "a.txt"}, {"oldText", ""}, {"newText", ""}}),
                                       f.changes)),
              kFolderOutOfScope);
    for (auto path : {"a.txt", "aaa.txt", "crlf.txt", "mixed.txt", "empty.txt"}) f.read(path);
    // The log is keyed by the path's spelling, so this is refused as unread before the path itself
    // is judged.
    EXPECT_EQ(error_of(f.edit("a//a.txt", "one", "1")), kReadBeforeEdit);
    struct Case {
        std::string_view path, old_text;
        std::string new_text;
        std::string_view message;
    };
    // Each row gets past the checks that come before the one it names. The zero byte needs the
    // length constructor, since a plain literal would end at it. In the last row the 14-byte file
    // would become 14 - 3 + 262144 = 262155 bytes, over the limit.
    for (const auto& [path, old_text, new_text, message] : std::vector<Case>{
             {"a.txt", "", "x", kBadFragment},
             {"a.txt", "one", std::string("\0", 1), kBadFragment},
             {"a.txt", "four", "4", kFragmentNotFound},
             {"aaa.txt", "aa", "b", kFragmentAmbiguous},
             {"mixed.txt", "x\ny", "q", kFragmentNotFound},
             {"a.txt", "one", std::string(kEditFileLimit, 'x'), kFileTooLarge},
         }) {
        EXPECT_EQ(error_of(f.edit(path, old_text, new_text)), message) << path << " " << old_text;
    }
    // The fragment is found and replaced by itself, which counts as success without a change and
    // leaves no record.
    EXPECT_EQ(error_of(f.edit("a.txt", "two", "two")), R"(<ok> {"changed":false,"path":"a.txt"})");
    EXPECT_TRUE(f.changes.empty());

    // The file uses only "\r\n", so the fragment is matched as "x\r\ny" and the new text is
    // written as "p\r\nq".
    EXPECT_EQ(error_of(f.edit("crlf.txt", "x\ny", "p\nq")), R"(<ok> {"changed":true,"path":"crlf.txt"})");
    EXPECT_EQ(slurp(f.dir.path() / "crlf.txt"), "p\r\nq\r\n");
    // The one case where an empty fragment is valid: it matches at position 0 of an empty file.
    EXPECT_EQ(error_of(f.edit("empty.txt", "", "filled")), R"(<ok> {"changed":true,"path":"empty.txt"})");
    EXPECT_EQ(slurp(f.dir.path() / "empty.txt"), "filled");

    // A second edit needs no new read; its record keeps the first edit's before text.
    ASSERT_TRUE(f.edit("a.txt", "one", "1"));
    ASSERT_TRUE(f.edit("a.txt", "two", "2"));
    // Two edits of a.txt share one record, after those of crlf.txt and empty.txt, hence three
    // records and index 2.
    ASSERT_EQ(f.changes.size(), 3u);
    EXPECT_EQ(f.changes[2], (FileChange{"primary", "Repo", "a.txt", "one two three\n", "1 2 three\n"}));
    // Changed by someone else: refused, whether recorded already or only read.
    write(f.dir.path() / "a.txt", "edited elsewhere\n");
    // a.txt has a record, so it is compared with that record's `after`; aaa.txt was only read, so
    // its digest decides and the message differs.
    EXPECT_EQ(error_of(f.edit("a.txt", "edited", "x")), kChangedOutside);
    write(f.dir.path() / "aaa.txt", "bbb");
    EXPECT_EQ(error_of(f.edit("aaa.txt", "bbb", "c")), kChangedSinceRead);
    EXPECT_TRUE(f.no_temporary_files());
}

// Checks a file of exactly the limit, one a single byte larger, and a spent budget.
TEST(ReplaceFolderText, SizeLimitsAndTheRequestBudget) {
    Folder f;
    std::string full;
    // 2621 lines of 100 bytes make 262100, and the last line's 44 bytes bring it to 262144. The
    // run of 'b' occurs once, which makes it a unique fragment.
    for (int i = 0; i < 2621; ++i) full += std::string(99, 'a') + "\n";
    full += std::string(43, 'b') + "\n";
    ASSERT_EQ(full.size(), kEditFileLimit);
    write(f.dir.path() / "full.txt", full);
    write(f.dir.path() / "over.txt", full + "b");
    f.read("full.txt");
    // Too large for the folder tools to read; its read record is put in place by hand.
    f.server.draft->draft.reads[{"primary", "over.txt"}] = f.server.draft->draft.reads[{"primary", "full.txt"}];
    EXPECT_TRUE(f.edit("full.txt", std::string(43, 'b'), std::string(43, 'c')));
    // The borrowed record holds full.txt's digest, but the size is refused while the file is being
    // read, before digests are compared.
    EXPECT_EQ(error_of(f.edit("over.txt", "b", "c")), kNotTextFile);
    // A budget used up by earlier changes refuses a real change, not an empty one.
    f.changes.push_back(
        {"primary", "Repo", "other.txt", std::string(kChangeBudget / 2, 'x'), std::string(kChangeBudget / 2, 'y')});
    // The added change alone fills the 2097152 bytes. Ambiguity is checked before the budget, so
    // "ccc" within 43 'c's still gets its own message.
    EXPECT_EQ(error_of(f.edit("full.txt", "ccc", "ddd")), kFragmentAmbiguous);
    EXPECT_EQ(error_of(f.edit("full.txt", std::string(43, 'c'), std::string(43, 'd'))), kBudgetReached);
    // The same text again returns before the budget is looked at.
    EXPECT_EQ(error_of(f.edit("full.txt", std::string(43, 'c'), std::string(43, 'c'))),
              R"(<ok> {"changed":false,"path":"full.txt"})");
}

// The edit renames a new file over the old one, so the old mode survives only because
// commit_file_edit passes it on to the replacement.
TEST(ReplaceFolderText, KeepsModeBitsAndRefusesWhatIsNotAWritableFile) {
    Folder f;
    write(f.dir.path() / "run.sh", "echo one\n");
    fs::permissions(f.dir.path() / "run.sh", fs::perms(0755));
    write(f.dir.path() / "private.txt", "one\n");
    fs::permissions(f.dir.path() / "private.txt", fs::perms(0600));
    write(f.dir.path() / "locked.txt", "one\n");
    for (auto path : {"run.sh", "private.txt", "locked.txt"}) f.read(path);
    // Made read-only after the read, so the edit has a valid read record and is stopped by the
    // mode alone.
    fs::permissions(f.dir.path() / "locked.txt", fs::perms(0444));
    ASSERT_TRUE(f.edit("run.sh", "one", "two"));
    ASSERT_TRUE(f.edit("private.txt", "one", "two"));
    EXPECT_EQ(fs::status(f.dir.path() / "run.sh").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(f.dir.path() / "private.txt").permissions(), fs::perms(0600));
    EXPECT_EQ(slurp(f.dir.path() / "run.sh"), "echo two\n");
    // Refused by its mode bits, also for a user whom the system would let write it.
    EXPECT_EQ(error_of(f.edit("locked.txt", "one", "two")), kNotWritableRegular);
    EXPECT_EQ(slurp(f.dir.path() / "locked.txt"), "one\n");
}

// Runs the same attempts with and without openat2, since both ways of opening paths must keep to
// the folder.
TEST(ReplaceFolderText, NeverWritesOutsideTheFolder) {
    TempDir outside;
    // The same text as the files inside, so the digests agree. If a link were followed, the digest
    // check would not stop the edit, and the text outside would change.
    write(outside.path() / "target.txt", "one\n");
    for (bool without_openat2 : {false, true}) {
        platform::set_confined_dir_without_openat2_for_tests(without_openat2);
        Folder f;
        write(f.dir.path() / "sub" / "target.txt", "one\n");
        write(f.dir.path() / "link.txt", "one\n");
        write(f.dir.path() / "swap.txt", "one\n");
        f.read("sub/target.txt");
        f.read("link.txt");
        f.read("swap.txt");
        // The read log is the only way in; pretend reads of hostile paths happened.
        auto& reads = f.server.draft->draft.reads;
        for (std::string path : {"../target.txt", "/etc/passwd", "sub/../link.txt", "out/target.txt"})
            reads[{"primary", path}] = reads[{"primary", "link.txt"}];
        // These three have a read record, so it is the path check that refuses them, before any
        // directory is opened.
        EXPECT_EQ(error_of(f.edit("../target.txt", "one", "x")), kInvalidProjectFilePath);
        EXPECT_EQ(error_of(f.edit("/etc/passwd", "one", "x")), kInvalidProjectFilePath);
        EXPECT_EQ(error_of(f.edit("sub/../link.txt", "one", "x")), kInvalidProjectFilePath);
        // A directory link out of the folder, and a file link, are not followed.
        fs::create_directory_symlink(outside.path(), f.dir.path() / "out");
        EXPECT_FALSE(f.edit("out/target.txt", "one", "x")) << without_openat2;
        fs::remove(f.dir.path() / "link.txt");
        fs::create_symlink(outside.path() / "target.txt", f.dir.path() / "link.txt");
        // The link itself is examined, not what it points to, so it fails as not being a regular
        // file.
        EXPECT_EQ(error_of(f.edit("link.txt", "one", "x")), kNotWritableRegular);
        // A link swapped in while the replacement is written: the target is left alone.
        set_file_edit_hook_for_tests([&] {
            fs::remove(f.dir.path() / "swap.txt");
            fs::create_symlink(outside.path() / "target.txt", f.dir.path() / "swap.txt");
        });
        EXPECT_EQ(error_of(f.edit("swap.txt", "one", "x")), kNotRegular);
        // The hook captures `f` by reference, and `f` ends with this round of the loop. The edit
        // of sub/target.txt below must also run without it.
        set_file_edit_hook_for_tests(nullptr);
        // The link is still there, so the prepared replacement was not renamed over it.
        EXPECT_TRUE(fs::is_symlink(f.dir.path() / "swap.txt"));
        EXPECT_EQ(slurp(outside.path() / "target.txt"), "one\n");
        EXPECT_TRUE(f.no_temporary_files());
        EXPECT_TRUE(f.changes.empty());
        // The inner file is edited through its parent's handle.
        EXPECT_TRUE(f.edit("sub/target.txt", "one", "two"));
        EXPECT_EQ(slurp(f.dir.path() / "sub" / "target.txt"), "two\n");
    }
    // Restores the default for tests that run later in the same process.
    platform::set_confined_dir_without_openat2_for_tests(false);
}

// Here the target stays a regular file and only its text differs, so the comparison with the
// expected text refuses it, not the file type. The other writer's text must survive, with no
// record added.
TEST(ReplaceFolderText, AChangeWhileWritingLeavesTheTarget) {
    Folder f;
    write(f.dir.path() / "a.txt", "one\n");
    f.read("a.txt");
    set_file_edit_hook_for_tests([&] { write(f.dir.path() / "a.txt", "someone else\n"); });
    EXPECT_EQ(error_of(f.edit("a.txt", "one", "two")), kChangedWhilePreparing);
    set_file_edit_hook_for_tests(nullptr);
    EXPECT_EQ(slurp(f.dir.path() / "a.txt"), "someone else\n");
    EXPECT_TRUE(f.no_temporary_files());
    EXPECT_TRUE(f.changes.empty());
}

}  // namespace
