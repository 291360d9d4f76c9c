/*
 * Runs the file helpers on real files in a temporary directory held by the fixture. Where a
 * failure must change nothing, a snapshot of the whole tree is compared before and after, so a
 * stray temporary or a changed mode shows up as well as changed content. Errors are compared by
 * the system's text for the expected errno. The umask and the current directory belong to the
 * whole process, so tests put them back before an assertion can end them early; the file size
 * limit is set in a forked child instead.
 */
#include "core/base/atomic_file.hpp"
#include "core/base/test_temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace mirrowlane {
namespace {

namespace fs = std::filesystem;

// Reads through a stream, so that checks on written files do not depend on the helpers being
// tested. The stream's state is not looked at: a missing file reads as an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new file gets 0666 less the umask. The modes written as 420 in later snapshots count on the
// usual umask of 022, which leaves 0644.
void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

mode_t permissions(const fs::path& path) {
    // Zeroed first, so a failed stat, already recorded as a test failure, returns mode 0 and not a
    // stray value.
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The path comes by value, so the append changes a copy and the caller's target stays as it was.
fs::path with_tmp(fs::path path) { return path += ".tmp"; }

// Every entry under `root` with its kind and content, symlinks not followed.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
    std::map<fs::path, std::string> entries;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const fs::file_status st = e.symlink_status();
        // Links are looked for first, so one is recorded by what it names and its target is not
        // read through it.
        if (fs::is_symlink(st)) entries[e.path()] = "link to " + fs::read_symlink(e.path()).string();
        else if (fs::is_directory(st)) entries[e.path()] = "directory";
        else entries[e.path()] = "file " + slurp(e.path()) + " mode " + std::to_string(permissions(e.path()));
    }
    return entries;
}

// write_file_atomically and read_file put a message naming the file on top, so the system's text
// is one level down. The placeholder turns a missing cause into a plain mismatch.
std::string cause_of(const Error& error) { return error.cause() ? error.cause()->message() : "<no cause>"; }

std::string text_of(int err) { return std::generic_category().message(err); }

class AtomicFile : public testing::Test {
protected:
    TempDir temp_;
    // Must stay below temp_: members are initialised in the order they are declared, and this one
    // reads temp_.
    fs::path dir_ = temp_.path();
};

TEST_F(AtomicFile, WriteReplacesContentAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string bytes;
    };
    // Going from 5000 bytes to 5 would show any old tail left behind. The binary row is built with
    // a length of 3, because a plain literal would end at its zero byte; 3 << 20 more bytes make
    // it larger than 3 MiB.
    const Case cases[] = {
        {"new file", std::nullopt, "{\"cards\":[]}"},
        {"longer replaced by shorter", std::string(5000, 'x'), "short"},
        {"replaced by nothing", "old", ""},
        {"binary and large", "old", std::string("\0\xFF\n", 3) + std::string(3 << 20, 'm')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "map.json";
        // Clears what the previous row left, so that a row without earlier content starts without
        // a file.
        fs::remove(target);
        if (c.before) put(target, *c.before);
        const Result<void> written = write_file_atomically(target, c.bytes);
        ASSERT_TRUE(written.has_value()) << written.error().joined();
        EXPECT_EQ(slurp(target), c.bytes);
        // The link's own status is asked for, since a dangling link would otherwise count as
        // absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(with_tmp(target))));
    }
}

TEST_F(AtomicFile, WriteToABareFileNameUsesTheCurrentDirectory) {
    // Restored straight after the call, because a failing ASSERT leaves the test and later tests
    // would run in the wrong directory.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    const Result<void> written = write_file_atomically("bare.json", "here");
    fs::current_path(previous);
    ASSERT_TRUE(written.has_value()) << written.error().joined();
    EXPECT_EQ(slurp(dir_ / "bare.json"), "here");
    EXPECT_FALSE(fs::exists(dir_ / "bare.json.tmp"));
}

TEST_F(AtomicFile, FailedWriteLeavesEverythingAsItWas) {
    struct Case {
        const char* name;
        // Prepares the directory and returns the target to write.
        std::function<fs::path(const fs::path&)> setup;
        int cause;
    };
    // The rows fail at different steps: the path without a file name before any call, the
    // directory at the target in the rename, and the others when the temporary is opened.
    const Case cases[] = {
        {"directory missing", [](const fs::path& d) { return d / "missing" / "map.json"; }, ENOENT},
        {"target is a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "map.json");
             // The content lets the snapshot show that the directory was not emptied or replaced.
             put(d / "map.json" / "inside", "kept");
             return d / "map.json";
         },
         EISDIR},
        {"no file name", [](const fs::path& d) { return d / ""; }, EISDIR},
        {"temporary name is a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "map.json.tmp");
             return d / "map.json";
         },
         EISDIR},
        {"temporary name is a symlink to a file",
         [](const fs::path& d) {
             // If the open followed the link, victim would be truncated and overwritten.
             put(d / "victim", "victim");
             fs::create_symlink(d / "victim", d / "map.json.tmp");
             return d / "map.json";
         },
         ELOOP},
        {"temporary name is a dangling symlink",
         [](const fs::path& d) {
             // If the open followed this link, O_CREAT would make a file named planted, and the
             // snapshot would show it.
             fs::create_symlink(d / "planted", d / "map.json.tmp");
             return d / "map.json";
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows plant different things under the same names, so each starts from an empty
        // directory.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const fs::path target = c.setup(dir_);
        // Gives the write an old file to leave alone. Skipped where setup already put something at
        // the target, where the parent folder is missing, and for the path without a file name,
        // which names the directory itself.
        if (!fs::exists(fs::symlink_status(target)) && fs::exists(target.parent_path())) put(target, "old content");

        std::map<fs::path, std::string> expected = snapshot(dir_);
        // A symlink planted at the temporary name is removed like any failed temporary.
        if (fs::is_symlink(fs::symlink_status(with_tmp(target)))) expected.erase(with_tmp(target));

        const Result<void> written = write_file_atomically(target, "new content");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message(), "Не удалось записать файл " + target.string());
        EXPECT_EQ(cause_of(written.error()), text_of(c.cause));
        // The directory planted at the temporary name is still expected, since unlink does not
        // remove directories.
        EXPECT_EQ(snapshot(dir_), expected);
    }
}

TEST_F(AtomicFile, ModeIsAppliedAndNeverExceeded) {
    struct Case {
        const char* name;
        mode_t umask;
        mode_t mode;
        std::optional<mode_t> leftover_tmp;
        mode_t expected;
    };
    // With umask 077 the open makes 0644 into 0600. The umask does not touch a file that already
    // exists, so in the last two rows the result comes from the leftover's own mode: 0666 is cut
    // to 0600, and 0600 is not widened to 0644.
    const Case cases[] = {
        {"private", 022, 0600, std::nullopt, 0600},
        {"group readable", 022, 0640, std::nullopt, 0640},
        {"default", 022, 0644, std::nullopt, 0644},
        {"umask still applies", 077, 0644, std::nullopt, 0600},
        {"open leftover is tightened", 022, 0600, 0666, 0600},
        {"narrower leftover is kept", 022, 0644, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "map.json";
        fs::remove(target);
        if (c.leftover_tmp) {
            put(with_tmp(target), "half written");
            // chmod is not subject to the umask, so the leftover has exactly the row's mode.
            ASSERT_EQ(::chmod(with_tmp(target).c_str(), *c.leftover_tmp), 0);
        }
        // Held only for the one call, so that the files made by put in later rows and tests keep
        // their usual mode.
        const mode_t previous = ::umask(c.umask);
        const Result<void> written = write_file_atomically(target, "secret", c.mode);
        ::umask(previous);
        ASSERT_TRUE(written.has_value()) << written.error().joined();
        EXPECT_EQ(permissions(target), c.expected);
        EXPECT_EQ(slurp(target), "secret");
    }
}

TEST_F(AtomicFile, NewFileAtAFolderIsRenamedIntoPlaceAndNeverOverAnotherWritersTemporary) {
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_TRUE(write_new_file_at(folder, "result.tmp", "result.json", "{}"));
    EXPECT_EQ(slurp(dir_ / "result.json"), "{}");
    EXPECT_FALSE(fs::exists(dir_ / "result.tmp"));

    // A temporary of that name already there is someone else's: refused, and left alone.
    put(dir_ / "result.tmp", "theirs");
    // The exclusive open fails before a handle exists, so there is nothing that would remove the
    // other writer's file.
    auto refused = write_new_file_at(folder, "result.tmp", "result.json", "mine");
    ASSERT_FALSE(refused);
    // No file name is put on top here, so the system's text is the message itself and not its
    // cause.
    EXPECT_EQ(refused.error().message(), text_of(EEXIST));
    EXPECT_EQ(slurp(dir_ / "result.tmp"), "theirs");
    EXPECT_EQ(slurp(dir_ / "result.json"), "{}");

    // A failed rename removes the temporary it wrote.
    fs::remove(dir_ / "result.tmp");
    // A file cannot be renamed over a directory, so the temporary is written in full and only the
    // last step fails.
    fs::create_directory(dir_ / "taken");
    put(dir_ / "taken" / "inside", "x");
    EXPECT_FALSE(write_new_file_at(folder, "result.tmp", "taken", "mine"));
    EXPECT_FALSE(fs::exists(dir_ / "result.tmp"));
    ::close(folder);
}

// An open folder for the calls that take one, closed with the fixture.
class PendingFileTest : public AtomicFile {
protected:
    // Checked in SetUp because a fatal failure there keeps the test body from running with an
    // invalid descriptor.
    void SetUp() override { ASSERT_TRUE(folder_) << text_of(errno); }
    // The base class is built first, so dir_ is already set when this opens it.
    UniqueFd folder_{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

// The file gets exactly the mode asked for, whatever the umask, both ways of placing it.
TEST_F(PendingFileTest, TakesExactlyItsModeAndIsPlaced) {
    struct Case {
        const char* name;
        mode_t umask;
        mode_t mode;
        bool if_absent;
    };
    // The file is created with 0600, so 0640 and 0755 can only come from the fchmod in fill, which
    // the umask does not affect.
    const Case cases[] = {
        {"private under a wide umask", 0, 0600, false},
        {"group readable under a narrow umask", 077, 0640, false},
        {"kept mode of an edited file", 022, 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "out");
        const mode_t previous = ::umask(c.umask);
        auto file = PendingFile::write(folder_.get(), ".pending", "bytes", c.mode);
        ::umask(previous);
        ASSERT_TRUE(file) << file.error().joined();
        // Looked at before the file is placed: the mode must be right under the temporary name, as
        // the rename only carries it along.
        EXPECT_EQ(permissions(dir_ / ".pending"), c.mode);
        if (c.if_absent) {
            auto placed = file->place_if_absent("out");
            ASSERT_TRUE(placed) << placed.error().joined();
            EXPECT_TRUE(*placed);
        } else {
            ASSERT_TRUE(file->replace("out"));
        }
        EXPECT_EQ(slurp(dir_ / "out"), "bytes");
        EXPECT_EQ(permissions(dir_ / "out"), c.mode);
        EXPECT_FALSE(fs::exists(dir_ / ".pending"));
    }
}

// Never over a file that exists: it is left as it was, and the temporary goes; a handle that
// ends without being placed removes its temporary as well.
TEST_F(PendingFileTest, WhatIsNotPlacedIsRemoved) {
    put(dir_ / "taken", "theirs");
    {
        auto file = PendingFile::write(folder_.get(), ".pending", "mine");
        ASSERT_TRUE(file);
        auto placed = file->place_if_absent("taken");
        // A name in use is a successful call whose value is false, so the result and the value are
        // checked apart.
        ASSERT_TRUE(placed) << placed.error().joined();
        EXPECT_FALSE(*placed);
        EXPECT_FALSE(fs::exists(dir_ / ".pending"));
    }
    {
        // Nothing places this file, so the end of the block must remove it; the snapshot below
        // would list it otherwise.
        auto file = PendingFile::write(folder_.get(), ".pending", "mine");
        ASSERT_TRUE(file);
        EXPECT_EQ(slurp(dir_ / ".pending"), "mine");
    }
    // 420 is 0644 in decimal, the mode put left on the file.
    EXPECT_EQ(snapshot(dir_), (std::map<fs::path, std::string>{{dir_ / "taken", "file theirs mode 420"}}));
}

// Names in use are passed over, another writer's file under one of them untouched.
TEST_F(PendingFileTest, AnUnusedNameIsFoundAmongThoseInUse) {
    put(dir_ / ".t0", "other writer");
    put(dir_ / ".t1", "other writer");
    int next = 0;
    std::vector<std::string> tried;
    // The first two names meet EEXIST and the third is free, so pick is called exactly three
    // times.
    auto file = PendingFile::write_unused(
        folder_.get(),
        [&] {
            tried.push_back(".t" + std::to_string(next++));
            return tried.back();
        },
        "mine");
    ASSERT_TRUE(file) << file.error().joined();
    EXPECT_EQ(file->temporary(), ".t2");
    EXPECT_EQ(tried, (std::vector<std::string>{".t0", ".t1", ".t2"}));
    ASSERT_TRUE(file->replace("out"));
    EXPECT_EQ(slurp(dir_ / ".t0"), "other writer");
    EXPECT_EQ(slurp(dir_ / "out"), "mine");

    // With every name taken it gives up, leaving them all.
    const auto before = snapshot(dir_);
    // This pick gives the same name each time, so every attempt meets EEXIST until the tries run
    // out.
    auto refused = PendingFile::write_unused(folder_.get(), [] { return std::string(".t0"); }, "mine");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), text_of(EEXIST));
    EXPECT_EQ(snapshot(dir_), before);
}

// A write the file system stops half-way (here the file size limit, after a first short write)
// fails, and leaves the old file and no temporary behind, whichever call made it.
TEST_F(PendingFileTest, AWriteStoppedHalfWayLeavesTheOldFileAsItWas) {
    struct Case {
        const char* name;
        std::function<Result<void>(int folder)> write;
    };
    // Far more than the 4096 bytes the child may write: the first write stops at 4096 and the next
    // one fails with EFBIG.
    const std::string bytes(100'000, 'n');
    const Case cases[] = {
        {"new file at a folder", [&](int folder) { return write_new_file_at(folder, ".pending", "map.json", bytes); }},
        {"pending file",
         [&](int folder) -> Result<void> {
             PendingFile file = TRY(PendingFile::write(folder, ".pending", bytes, 0644));
             return file.replace("map.json");
         }},
        {"replaced by path", [&](int) { return write_file_atomically(dir_ / "map.json", bytes); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(dir_ / "map.json", "old content");
        const auto before = snapshot(dir_);
        // The lowered limit and the ignored signal would hold for the rest of the test run, so
        // they are set in a child, which inherits the open folder.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default, going over the limit kills the process with SIGXFSZ; with the signal
            // ignored, write returns the error that is to be checked.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{.rlim_cur = 4096, .rlim_max = RLIM_INFINITY};
            // _exit ends the child at once, so it does not go on with the tests. The codes tell
            // the outcomes apart: 2 for a limit that could not be set, 3 for a write that
            // succeeded, 4 for another error and 0 for the expected one.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            const Result<void> written = c.write(folder_.get());
            if (written) _exit(3);
            // The write by path adds its own message, so the system's text is in the cause; the
            // two through the folder return it directly.
            const Error& innermost = written.error().cause() ? *written.error().cause() : written.error();
            _exit(innermost.message() == text_of(EFBIG) ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code, so that case is ruled out before the code
        // is read.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Taken by the parent after the child has ended, and compared with the tree as it was
        // before the fork.
        EXPECT_EQ(snapshot(dir_), before);
    }
}

TEST_F(AtomicFile, APrivateFolderIsMadeOnceWithItsModeWhateverTheUmask) {
    // A umask of 0 takes nothing away, so the 0700 checked below must come from the helper itself.
    const mode_t previous = ::umask(0);
    auto made = create_private_folder(dir_ / "own");
    auto again = create_private_folder(dir_ / "own");
    ::umask(previous);
    ASSERT_TRUE(made && again);
    EXPECT_TRUE(*made);
    EXPECT_FALSE(*again);
    EXPECT_EQ(permissions(dir_ / "own"), 0700);
    // Missing parents are not created, so this is an error and not false.
    auto failed = create_private_folder(dir_ / "missing" / "own");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), text_of(ENOENT));

    EXPECT_EQ(open_folder(dir_ / "missing").error(), ENOENT);
    put(dir_ / "file", "x");
    // O_DIRECTORY turns an open of a plain file into ENOTDIR.
    EXPECT_EQ(open_folder(dir_ / "file").error(), ENOTDIR);
    EXPECT_EQ(open_for_reading(dir_ / "missing").error(), ENOENT);
    auto file = open_for_reading(dir_ / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(read_open_file(file->get(), 10), "x");
}

// A new private file is never one already there, and a rename that must not replace keeps
// whatever has the new name.
TEST_F(PendingFileTest, NewFilesAndRenamesNeverGoOverAnother) {
    auto created = create_private_file(dir_ / "download");
    ASSERT_TRUE(created);
    ASSERT_TRUE(write_all(created->get(), "body"));
    // The descriptor is moved in and closed there, so created must not be used for writing after
    // this.
    ASSERT_TRUE(close_written(std::move(*created)));
    EXPECT_EQ(create_private_file(dir_ / "download").error(), EEXIST);
    // The refused second call must not have truncated the first file.
    EXPECT_EQ(slurp(dir_ / "download"), "body");

    put(dir_ / "taken", "theirs");
    EXPECT_EQ(rename_without_replacing_at(folder_.get(), "download", "taken").error(), EEXIST);
    // The target is free here, so the error can only be about the missing source.
    EXPECT_EQ(rename_without_replacing_at(folder_.get(), "absent", "free").error(), ENOENT);
    ASSERT_TRUE(rename_without_replacing_at(folder_.get(), "download", "free"));
    // 384 is 0600, the mode download was created with, which the rename keeps; 420 is the 0644
    // that put leaves.
    EXPECT_EQ(snapshot(dir_), (std::map<fs::path, std::string>{{dir_ / "free", "file body mode 384"},
                                                               {dir_ / "taken", "file theirs mode 420"}}));
}

TEST_F(AtomicFile, ReadStopsOneBytePastTheLimit) {
    struct Case {
        std::string content;
        std::size_t limit;
        std::string expected;
    };
    const std::string big(100'000, 'b');
    // A result has at most limit + 1 bytes: abcdef gives abc for a limit of 2 and a for 0. The row
    // with the largest size_t would come back empty if adding one to the limit wrapped to 0.
    const Case cases[] = {
        {"", 0, ""},
        {"", 10, ""},
        {"abc", 3, "abc"},
        {"abc", 2, "abc"},
        {"abcdef", 2, "abc"},
        {"abcdef", 0, "a"},
        {big, big.size(), big},
        {big, 10, big.substr(0, 11)},
        {big, std::numeric_limits<std::size_t>::max(), big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.content.size() << " bytes, limit " << c.limit);
        put(dir_ / "in", c.content);
        const Result<std::string> got = read_file(dir_ / "in", c.limit);
        ASSERT_TRUE(got.has_value()) << got.error().joined();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST_F(AtomicFile, ReadHandlesFilesWithoutAKnownSize) {
    // /proc files report size 0 and can be longer than the first buffer.
    const Result<std::string> maps = read_file("/proc/self/maps", 1 << 20);
    ASSERT_TRUE(maps.has_value()) << maps.error().joined();
    EXPECT_GT(maps->size(), 4096u);
    EXPECT_EQ(maps->back(), '\n');
    // The limit caps the buffer at 11 bytes from the start, below the 4096 otherwise used for an
    // unknown size.
    const Result<std::string> head = read_file("/proc/self/maps", 10);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->size(), 11u);
}

TEST_F(AtomicFile, ReadFailuresNameTheFile) {
    struct Case {
        fs::path path;
        int cause;
    };
    // The directory opens without an error and fails at the first read; both ways must give the
    // same kind of message.
    const Case cases[] = {
        {dir_ / "absent", ENOENT},
        {dir_, EISDIR},
    };
    for (const Case& c : cases) {
        const Result<std::string> got = read_file(c.path, 100);
        ASSERT_FALSE(got.has_value()) << c.path;
        EXPECT_EQ(got.error().message(), "Не удалось прочитать файл " + c.path.string());
        EXPECT_EQ(cause_of(got.error()), text_of(c.cause));
    }
}

// A short-reading source (a pipe written in pieces) still fills the buffer; the file's end stops
// the read early, and a failure is the system's message.
TEST_F(AtomicFile, ReadIntoFillsTheBufferOrStopsAtTheEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    // The pauses make short reads likely but not certain. The expected counts hold however the
    // pieces arrive, since 8 bytes come in all and the buffer takes 6.
    std::thread writer([&] {
        for (std::string_view piece : {"ab", "cde", "fgh"}) {
            ASSERT_TRUE(write_all(writing.get(), piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Closing the writing end is what gives the reader its end of file; otherwise the second
        // read_into would wait for more bytes.
        writing.reset();
    });
    std::array<char, 6> buffer{};
    EXPECT_EQ(read_into(reading.get(), buffer), std::size_t{6});
    EXPECT_EQ(std::string_view(buffer.data(), 6), "abcdef");
    writer.join();
    // Only g and h are left, so the count falls short of the buffer. The four bytes after them are
    // still those of the first read, which is why the check looks at two.
    EXPECT_EQ(read_into(reading.get(), buffer), std::size_t{2});
    EXPECT_EQ(std::string_view(buffer.data(), 2), "gh");
    EXPECT_EQ(read_into(reading.get(), buffer), std::size_t{0});

    auto folder = open_folder(dir_);
    ASSERT_TRUE(folder);
    // A folder can be opened for reading, but a read from it fails, which gives a failure without
    // any special setup.
    const Result<std::size_t> failed = read_into(folder->get(), buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), text_of(EISDIR));
}

// What the open-and-examine helpers find, through a path and inside an open folder; a pipe with
// no writer opens at once instead of holding the caller.
TEST_F(AtomicFile, ExaminedOpensNeverWaitAndSayWhatTheyFound) {
    put(dir_ / "file", "text");
    // Nothing opens this pipe for writing, so an ordinary open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink("file", dir_ / "link");
    auto folder = open_folder(dir_);
    ASSERT_TRUE(folder);
    struct Case {
        std::string name;
        int path_error;  // 0: opened
        bool path_regular;
        int at_error;
        bool at_regular;
    };
    // The link is where the two calls differ: by path it is followed to the regular file, and
    // inside the folder it gives ELOOP.
    for (const Case& c : std::initializer_list<Case>{
             {"file", 0, true, 0, true},
             {"pipe", 0, false, 0, false},
             {"link", 0, true, ELOOP, false},
             {"absent", ENOENT, false, ENOENT, false},
         }) {
        SCOPED_TRACE(c.name);
        auto by_path = open_examined(dir_ / c.name);
        // 0 stands for a successful open, so one comparison covers both outcomes.
        EXPECT_EQ(by_path ? 0 : by_path.error(), c.path_error);
        // The left side keeps is_regular from being asked of a result that holds an error.
        EXPECT_EQ(by_path && by_path->is_regular(), c.path_regular);
        auto at = open_examined_at(folder->get(), c.name);
        EXPECT_EQ(at ? 0 : at.error(), c.at_error);
        EXPECT_EQ(at && at->is_regular(), c.at_regular);
    }
    auto file = open_examined_at(folder->get(), "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status.st_size, 4);
    // The descriptor is opened without waiting, yet a regular file reads through it as usual, from
    // its start.
    EXPECT_EQ(read_open_file(file->fd.get(), 10), "text");
}

// A removal takes the one entry, once; a link goes, not what it names, and a folder stays.
TEST_F(AtomicFile, RemoveAtTakesAnEntryOnce) {
    put(dir_ / "file", "text");
    fs::create_symlink("file", dir_ / "link");
    fs::create_directory(dir_ / "folder");
    auto folder = open_folder(dir_);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(remove_at(folder->get(), "link"));
    EXPECT_EQ(remove_at(folder->get(), "link").error(), ENOENT);
    // Linux answers EISDIR when unlinkat is asked to remove a folder without AT_REMOVEDIR.
    EXPECT_EQ(remove_at(folder->get(), "folder").error(), EISDIR);
    // The file the link named is still there with its content, and so is the folder.
    EXPECT_EQ(snapshot(dir_),
              (std::map<fs::path, std::string>{{dir_ / "file", "file text mode 420"}, {dir_ / "folder", "directory"}}));
}

}  // namespace
}  // namespace mirrowlane
