/*
 * Tests package installation against a real temporary folder, comparing snapshots of the installed
 * tree before and after. Two tests install good packages, one compressed by default and one plain
 * with "./" names; the third feeds in a table of bad packages and expects each to be refused with
 * its own message and no trace left behind. The archives, the sample installation and the
 * snapshots come from the update_feed helpers.
 */
#include "platform/updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/fakes/update_feed.hpp"

namespace mirrowlane::platform::updater {
namespace {

using namespace mirrowlane::testing::update_feed;
using Kind = Entry::Kind;

class InstallPackageTest : public ::testing::Test {
protected:
    TempDir root;
    // Built from root.path(), so it has to stay declared after `root`; members are initialised in
    // that order.
    InstalledTree installed{root.path()};

    // Stages `archive` and installs it; the staging folder goes when the call returns.
    Result<void> install(const std::string& archive) {
        // The local value owns the staging folder, so its destructor has run by the time a test
        // looks at the siblings.
        auto staging = StagingFolder::create(installed.folder);
        if (!staging) return staging.error();
        write_bytes(staging->package_file(), archive);
        return install_package(*staging, installed.program);
    }
};

// The installed folder gets mode 0750, which differs from the 0700 that install_package gives a
// new tree, so the mode check at the end shows that the old mode was carried over.
TEST_F(InstallPackageTest, SwapsTheNewFolderIn) {
    ::chmod(installed.folder.c_str(), 0750);
    auto staging = StagingFolder::create(installed.folder);
    ASSERT_TRUE(staging) << staging.error().joined();
    EXPECT_EQ(staging->path().parent_path(), root.path());
    EXPECT_TRUE(staging->path().filename().string().starts_with(".app.update-")) << staging->path();
    write_bytes(staging->package_file(), make_archive(good_package("2")));
    // Taken before the swap, to be compared with what the staging folder holds afterwards.
    const auto old_tree = installed.snapshot();

    auto installed_now = install_package(*staging, installed.program);
    ASSERT_TRUE(installed_now) << installed_now.error().joined();
    // In a snapshot a folder has a trailing slash and an empty value, and a link shows its target
    // after "-> ". Comparing the whole map also catches leftovers from the old version.
    EXPECT_EQ(installed.snapshot(), (std::map<std::string, std::string>{
                                        {"mirrowlane", program_bytes("version 2")},
                                        {"share/", ""},
                                        {"share/notes.txt", "new notes 2"},
                                        {"share/current", "-> notes.txt"},
                                    }));
    struct stat info{};
    ASSERT_EQ(::stat(installed.program.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
    ASSERT_EQ(::stat(installed.folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);

    // The old contents wait in the staging folder until it goes.
    InstalledTree old_view = installed;
    // Pointing a copy of the fixture at the swapped-out tree lets the same snapshot code read the
    // old contents.
    old_view.folder = staging->path() / "tree";
    EXPECT_EQ(old_view.snapshot(), old_tree);
    staging->remove();
    EXPECT_EQ(installed.siblings(), std::vector<std::string>{});
}

TEST_F(InstallPackageTest, AcceptsPlainTarAndDotSlashNames) {
    auto entries = good_package("3");
    for (auto& entry : entries) entry.path = "./" + entry.path;
    // An entry for the folder itself, as tar writes when packing "."; unpack reduces its name to
    // an empty path and skips it. The other names lose their prefix, so "./mirrowlane" lands as
    // "mirrowlane".
    entries.insert(entries.begin(), {"./", "", Kind::folder, 0755});
    auto done = install(make_archive(entries, false));
    ASSERT_TRUE(done) << done.error().joined();
    EXPECT_EQ(installed.snapshot().at("mirrowlane"), program_bytes("version 3"));
}

TEST_F(InstallPackageTest, RefusedPackagesLeaveTheFolderAsItWas) {
    // Extra entries go last, so the refusal comes when good entries have already been unpacked
    // into the staging folder.
    auto with = [](std::vector<Entry> extra) {
        auto entries = good_package("2");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_archive(entries);
    };
    // Replaces the first entry, which relies on good_package listing the program first.
    auto program_as = [](std::string bytes, int mode = 0755) {
        auto entries = good_package("2");
        entries[0] = {"mirrowlane", std::move(bytes), Kind::file, mode};
        return make_archive(entries);
    };
    std::string other_machine = program_bytes("version 2");
    // Bytes 18 and 19 are the machine number that elf_kind reads. The choice between two values
    // makes the new byte differ from the old one whichever machine the tests run on.
    other_machine[18] = static_cast<char>(other_machine[18] == 62 ? 183 : 62);
    other_machine[19] = 0;
    std::string other_class = program_bytes("version 2");
    // Byte 4 is the ELF class; swapping 1 and 2 leaves the rest of the header as it was, so the
    // class alone causes the refusal.
    other_class[4] = static_cast<char>(other_class[4] == 2 ? 1 : 2);
    std::string relocatable = program_bytes("version 2");
    // Bytes 16 and 17 hold the file type; 1, 0 reads as 1 in little-endian order, which is neither
    // ET_EXEC nor ET_DYN.
    relocatable[16] = 1;
    relocatable[17] = 0;
    const std::string good = make_archive(good_package("2"));
    // The link in the "write through a link" case points here, so a file written through it would
    // show up in this folder.
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);

    struct Case {
        std::string_view name;
        std::string archive;
        std::string error;  // the whole message, or its start when it ends in "…"
    };
    // The rows roughly follow the stages of install_package: paths, entry kinds, unpacking, the
    // program, dropped names, and last the damaged archives. A new case should break one rule
    // only, or an earlier check may answer with a different message.
    const std::vector<Case> cases{
        {"parent path", with({{"../escape", "x"}}), "Пакет обновления содержит недопустимый путь: ../escape"},
        {"inner parent path", with({{"share/../../escape", "x"}}),
         "Пакет обновления содержит недопустимый путь: share/../../escape"},
        {"absolute path", with({{"/tmp/escape", "x"}}), "Пакет обновления содержит недопустимый путь: /tmp/escape"},
        {"hard link", with({{"share/again", "share/notes.txt", Kind::hardlink}}),
         "Пакет обновления содержит запись недопустимого вида: share/again"},
        {"fifo", with({{"share/pipe", "", Kind::fifo}}),
         "Пакет обновления содержит запись недопустимого вида: share/pipe"},
        {"write through a link",
         make_archive({{"mirrowlane", program_bytes("2"), Kind::file, 0755},
                       {"share", outside.string(), Kind::symlink, 0777},
                       {"share/notes.txt", "planted"}}),
         "Не удалось распаковать share/notes.txt: …"},
        {"no program", make_archive({{"share/notes.txt", "x"}}), "В пакете обновления нет программы mirrowlane"},
        {"program is a link",
         make_archive({{"real", program_bytes("2"), Kind::file, 0755},
                       {"mirrowlane", "real", Kind::symlink, 0777},
                       {"share/notes.txt", "x"}}),
         "В пакете обновления нет программы mirrowlane"},
        {"program not executable", program_as(program_bytes("version 2"), 0644),
         "Программа в пакете обновления не исполняемая"},
        {"other processor", program_as(other_machine), "Пакет обновления собран не для этой платформы"},
        {"other word size", program_as(other_class), "Пакет обновления собран не для этой платформы"},
        {"object file", program_as(relocatable), "Пакет обновления собран не для этой платформы"},
        {"windows program", program_as("MZ\x90\x01 not an ELF file at all"),
         "Пакет обновления собран не для этой платформы"},
        {"shell script", program_as("#!/bin/sh\necho hello\n"), "Пакет обновления собран не для этой платформы"},
        {"drops a name", make_archive({{"mirrowlane", program_bytes("2"), Kind::file, 0755}}),
         "Папка программы содержит share, чего нет в пакете обновления"},
        {"not an archive", std::string(4096, '\x17'), "Архив пакета обновления повреждён: …"},
        {"cut short", good.substr(0, good.size() / 2), "Архив пакета обновления повреждён: …"},
    };
    const auto before = installed.snapshot();
    for (const auto& [name, archive, error] : cases) {
        SCOPED_TRACE(name);
        auto done = install(archive);
        // Fatal on purpose: the next line reads the error, which a successful result does not
        // have.
        ASSERT_FALSE(done);
        const std::string text = done.error().joined();
        // "…" takes three bytes in UTF-8, hence the 3. Those messages end in libarchive's own
        // wording, so just the start is compared.
        if (error.ends_with("…")) EXPECT_TRUE(text.starts_with(error.substr(0, error.size() - 3))) << text;
        else EXPECT_EQ(text, error);
        EXPECT_EQ(installed.snapshot(), before);
        // "outside" was made by this test; a staging folder left behind would appear next to it.
        EXPECT_EQ(installed.siblings(), std::vector<std::string>{"outside"});
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace mirrowlane::platform::updater
