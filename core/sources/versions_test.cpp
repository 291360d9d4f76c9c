/*
 * Checks how a source file's state is answered through a table of earlier reads, and how recorded
 * hashes are compared with the files on disk. Files come from a temporary tree and are mostly
 * given an old time stamp, because the table answers for a file again without reading it only once
 * its stamp is old enough. A test asks once to fill the table, changes the tree behind its back
 * and asks again, so the second answer shows whether the file was read anew. The later tests pass
 * lists of sources and check both the indexes reported and the entries left behind.
 */
#include "core/sources/versions.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/sha256.hpp"
#include "core/sources/confined.hpp"
#include "core/sources/test_tree.hpp"

namespace mirrowlane::sources {
namespace {

using testing::kLongAgoNs;
using testing::TempTree;
namespace fs = std::filesystem;

// Joins the kind and the hash into one string, so that a single comparison checks both and a
// failure prints readably.
std::string describe(const FileState& state) {
    switch (state.kind) {
    case FileState::Kind::present: return "present " + state.sha256;
    case FileState::Kind::missing: return "missing";
    case FileState::Kind::unreadable: return "unreadable";
    }
    // Reached only by a value outside the enumeration. With no default case above, a compiler can
    // warn when a new kind is added.
    return "?";
}

// Gives the same form as describe(), so expected and actual states compare as plain strings.
std::string present(std::string_view bytes) { return "present " + sha256_hex(bytes); }

// Each test gets a fresh fixture, hence its own tree and an empty table.
class SourceFileState : public ::testing::Test {
protected:
    // A file written long ago by its time stamp, so that the table may trust it.
    void settled(const fs::path& path, std::string_view bytes, std::int64_t mtime = kLongAgoNs) {
        // The write comes first, since writing would replace a stamp set before it.
        tree.write(path, bytes);
        tree.set_mtime(path, mtime);
    }

    std::string state(std::string_view path) { return describe(source_file_state(versions, tree.project(), path)); }
    // Looks into the table without asking for a state, so it does not fill it. The key pairs the
    // folder with the path as it was asked for, not with the file a link leads to.
    bool cached(std::string_view path) const { return versions.contains({tree.project().native(), std::string(path)}); }

    TempTree tree;
    SourceVersions versions;
};

TEST_F(SourceFileState, TellsPresentMissingAndUnreadable) {
    settled("project/a.txt", "alpha");
    settled("project/d/b.txt", "beta");
    settled("project/latin1.txt", "caf\xe9");
    // One byte over the limit, the smallest size that must be refused.
    tree.write("project/big.bin", std::string(kSourceFileLimit + 1, 'x'));
    tree.write("outside/secret.txt", "secret");
    tree.link("project/leak.txt", tree.outside() / "secret.txt");
    tree.link("project/dangling", "nothing");
    tree.link("project/alias.txt", "a.txt");
    // Opening a pipe for plain reading blocks until a writer comes, so a lookup that did this
    // would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((tree.project() / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string state;
        bool cached;
    };
    const Case cases[] = {
        {"a.txt", present("alpha"), true},
        {"d/b.txt", present("beta"), true},
        {"alias.txt", present("alpha"), true},
        {"latin1.txt", present("caf\xe9"), true},  // only refresh_source needs text
        {"none.txt", "missing", false},
        {"none/x.txt", "missing", false},
        {"a.txt/x", "missing", false},  // a part of the path is no folder
        {"d", "missing", false},
        {"dangling", "missing", false},
        {"leak.txt", "unreadable", false},
        {"big.bin", "unreadable", false},
        {"pipe", "unreadable", false},
        {"../outside/secret.txt", "unreadable", false},
        {"", "unreadable", false},
    };
    // The state is asked first because that call is what fills the table. Only present files may
    // leave an entry; missing and unreadable ones are looked at anew each time.
    for (const Case& c : cases) {
        EXPECT_EQ(state(c.path), c.state) << c.path;
        EXPECT_EQ(cached(c.path), c.cached) << c.path;
    }
    // A project folder that does not exist makes its files missing, not unreadable.
    EXPECT_EQ(describe(source_file_state(versions, tree.root() / "gone", "a.txt")), "missing");
}

TEST_F(SourceFileState, ReadsAgainOnlyWhenTimeSizeOrFileDiffer) {
    struct Case {
        std::string_view name;
        std::function<void(const TempTree&)> change;
        std::string after;  // the state answered next
    };
    // "alpha", "ALPHA" and "OMEGA" are all five bytes long, so size gives nothing away except in
    // the case that writes the eight bytes of "alphabet".
    const Case cases[] = {
        // Same size, time put back: not noticed until a full recheck, by design of the table.
        {"content changed, time and size restored",
         [](auto& t) {
             t.write("project/a.txt", "ALPHA");
             t.set_mtime("project/a.txt", kLongAgoNs);
         },
         present("alpha")},
        {"size changed",
         [](auto& t) {
             t.write("project/a.txt", "alphabet");
             t.set_mtime("project/a.txt", kLongAgoNs);
         },
         present("alphabet")},
        {"time changed",
         [](auto& t) {
             t.write("project/a.txt", "ALPHA");
             // The smallest possible step in the stamp must be enough to cause a read.
             t.set_mtime("project/a.txt", kLongAgoNs + 1);
         },
         present("ALPHA")},
        {"another file of the same size and time renamed over it",
         [](auto& t) {
             t.write("project/other.txt", "OMEGA");
             t.set_mtime("project/other.txt", kLongAgoNs);
             // A rename carries size and stamp along, so what is left to tell the two apart is the
             // identity of the file itself.
             fs::rename(t.project() / "other.txt", t.project() / "a.txt");
         },
         present("OMEGA")},
        {"swapped for a link out to a copy of the same size and time",
         [](auto& t) {
             t.write("outside/copy.txt", "ALPHA");
             t.set_mtime("outside/copy.txt", kLongAgoNs);
             // The name has to be free before a link can be made there.
             fs::remove(t.project() / "a.txt");
             t.link("project/a.txt", t.outside() / "copy.txt");
         },
         "unreadable"},
        {"replaced by a folder",
         [](auto& t) {
             fs::remove(t.project() / "a.txt");
             fs::create_directory(t.project() / "a.txt");
         },
         "missing"},
    };
    for (const Case& c : cases) {
        // Every case starts from the same tree. The project folder comes back with the first file
        // written into it, while the outside folder is made again here.
        fs::remove_all(tree.project());
        fs::remove_all(tree.outside());
        fs::create_directories(tree.outside());
        // An entry from the case before could match the new file by size and time, and would then
        // answer for it.
        versions.clear();
        settled("project/a.txt", "alpha");
        ASSERT_EQ(state("a.txt"), present("alpha")) << c.name;
        c.change(tree);
        EXPECT_EQ(state("a.txt"), c.after) << c.name;
        // When the file is no longer present, its old entry must be gone too, not merely passed
        // over.
        EXPECT_EQ(cached("a.txt"), c.after.starts_with("present")) << c.name;
    }
}

TEST_F(SourceFileState, DoesNotTrustAFileWrittenJustNow) {
    // A second write in the same clock tick keeps time and size; only a re-read can tell.
    tree.write("project/a.txt", "alpha");
    // The fresh stamp is kept so that the second write can be given exactly the same one. With
    // five bytes both times, neither size nor time then shows the change.
    const std::int64_t written = tree.mtime("project/a.txt");
    ASSERT_EQ(state("a.txt"), present("alpha"));
    tree.write("project/a.txt", "ALPHA");
    tree.set_mtime("project/a.txt", written);
    EXPECT_EQ(state("a.txt"), present("ALPHA"));
}

TEST_F(SourceFileState, ClearForcesARead) {
    settled("project/a.txt", "alpha");
    ASSERT_EQ(state("a.txt"), present("alpha"));
    settled("project/a.txt", "ALPHA");
    // The old answer proves that the table is in use here. Without this step the last check would
    // also pass if every call read the file.
    ASSERT_EQ(state("a.txt"), present("alpha"));
    versions.clear();
    EXPECT_EQ(state("a.txt"), present("ALPHA"));
}

TEST(ChangedSources, MarksMissingAndDifferentFilesOnly) {
    TempTree tree;
    // Each file holds its own name as content, so the hash expected below is simply that of the
    // name.
    for (const char* name : {"same.txt", "edited.txt", "shared.txt"}) {
        tree.write(fs::path("project") / name, name);
        tree.set_mtime(fs::path("project") / name, kLongAgoNs);
    }
    tree.write("outside/secret.txt", "secret");
    tree.link("project/leak.txt", tree.outside() / "secret.txt");
    // Sources name their folder by its index here: 0 and 2 are the same folder, and 1 does not
    // exist.
    const std::vector<fs::path> folders = {tree.project(), tree.root() / "detached", tree.project()};
    const std::string same = sha256_hex(std::string_view("same.txt"));
    const std::string shared = sha256_hex(std::string_view("shared.txt"));
    const std::string other = sha256_hex(std::string_view("something else"));
    const std::vector<RecordedSource> sources = {
        {0, "same.txt", same},     {0, "edited.txt", other},
        {0, "gone.txt", other},    {0, "leak.txt", other},    // cannot be read: no mark
        {0, "shared.txt", shared}, {2, "shared.txt", other},  // the same folder listed twice is one file
        {1, "same.txt", same},                                // the folder itself is gone
        {0, "../escape", other},
    };
    SourceVersions versions;
    // By index: 0 and 4 match their hashes, 1 and 5 differ, 2 is gone and 6 lies in a missing
    // folder. 3 and 7 cannot be read, which is no proof of a change, so they stay out.
    EXPECT_EQ(changed_sources(versions, folders, sources), (std::vector<std::size_t>{1, 2, 5, 6}));
    EXPECT_EQ(versions.size(), 3u);  // same, edited, shared

    // Warm: the same answers from the table.
    EXPECT_EQ(changed_sources(versions, folders, sources), (std::vector<std::size_t>{1, 2, 5, 6}));
    // Indexes 0 and 2 led to this one entry. It holds the hash found on disk, not the differing
    // one recorded by source 5.
    const SourceVersion* entry = versions.find({tree.project().native(), "shared.txt"});
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->sha256, shared);
    EXPECT_TRUE(entry->settled);
}

TEST(ChangedSources, KeepsOnlyTheKeysAskedAbout) {
    TempTree tree;
    for (const char* name : {"p.txt", "q.txt"}) {
        tree.write(fs::path("project") / name, name);
        tree.set_mtime(fs::path("project") / name, kLongAgoNs);
    }
    const fs::path p = tree.project();
    const std::vector<fs::path> folders = {p};
    // "0" can never equal a 64-digit hash. The results are ignored, as only the table's content
    // matters here.
    const std::vector<RecordedSource> first = {{0, "p.txt", "0"}};
    const std::vector<RecordedSource> second = {{0, "q.txt", "0"}};
    SourceVersions versions;
    changed_sources(versions, folders, first);
    EXPECT_TRUE(versions.contains({p.native(), "p.txt"}));
    changed_sources(versions, folders, second);
    EXPECT_FALSE(versions.contains({p.native(), "p.txt"}));
    EXPECT_TRUE(versions.contains({p.native(), "q.txt"}));
    // Another folder's entry goes too.
    const std::vector<fs::path> elsewhere = {tree.root()};
    // This is the same file on disk as in the first list, but reached from another folder, so it
    // has another key.
    const std::vector<RecordedSource> third = {{0, "project/p.txt", "0"}};
    changed_sources(versions, elsewhere, third);
    EXPECT_EQ(versions.size(), 1u);
    EXPECT_TRUE(versions.contains({tree.root().native(), "project/p.txt"}));
    // Asking about nothing keeps nothing, so an empty list empties the table.
    changed_sources(versions, folders, {});
    EXPECT_EQ(versions.size(), 0u);
}

}  // namespace
}  // namespace mirrowlane::sources
