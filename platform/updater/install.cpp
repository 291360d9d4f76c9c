/*
 * Replaces a program's folder with the contents of an update archive, in stages that each stop at
 * the first failure. install_package drives them: unpack streams the archive into a "tree" folder
 * inside the staging folder, check_program and check_nothing_dropped inspect the result, sync_tree
 * flushes it, and one exchanging rename puts it in place. Until that rename the work touches the
 * staging folder alone, so an earlier return leaves the installed folder as it was. StagingFolder
 * owns the temporary folder on disk and deletes it when destroyed, which after a swap also deletes
 * the old contents.
 */
#include "platform/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/base/system_error.hpp"

namespace mirrowlane::platform::updater {
namespace {

constexpr std::string_view kDamagedArchive = "Архив пакета обновления повреждён";
constexpr std::string_view kWriteFailed = "Не удалось записать обновление на диск";

namespace fs = std::filesystem;

// These deleters let unpack return from anywhere without cleanup, since archive_read_free also
// closes a handle that is still open.
struct FreeReader {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct FreeWriter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The detail text belongs to the handle, so it has to be copied into the Error while the handle is
// alive. In unpack that holds because the return value is built before the unique_ptrs are
// destroyed. archive_error_string may give null when no message is set, hence the fallback word.
Error archive_error(archive* a, std::string_view what) {
    const char* detail = archive_error_string(a);
    return Error(detail ? detail : "libarchive").context(std::string(what));
}

// The entry's path inside the folder: "./" prefixes dropped; empty for the folder itself. None
// when it is absolute or steps out through "..".
std::optional<std::string> inner_path(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.ends_with('/')) name.remove_suffix(1);
    // "./" has already become empty in the loop above, but a bare "." has no slash to match there
    // and needs its own case.
    if (name == ".") return std::string();
    if (name.starts_with('/')) return std::nullopt;
    std::string_view rest = name;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // Parts are compared whole, so "..notes" passes while "share/../../escape" stops at its
        // second part. An empty part comes from a doubled slash, as in "a//b", and is refused too.
        if (part == ".." || part.empty()) return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::string(name);
}

// Copies entry by entry from a reader to a disk writer, so memory use does not grow with the
// package. A failure midway leaves a partly filled `into`; cleaning that up falls to the owner of
// the staging folder.
Result<void> unpack(const fs::path& package, const fs::path& into) {
    std::unique_ptr<archive, FreeReader> reader(archive_read_new());
    std::unique_ptr<archive, FreeWriter> writer(archive_write_disk_new());
    if (!reader || !writer) return Error("Out of memory");
    // Built-in decoders only: none of these starts an outside program.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_zip(reader.get());
    // Modes less the umask and without set-id bits; never through a link. Each path is checked
    // below and then made absolute inside `into`, so libarchive's own absolute-path refusal stays off.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // The filters and formats must be registered before this call, because libarchive picks
    // decoders from those already enabled.
    if (archive_read_open_filename(reader.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
        return archive_error(reader.get(), std::string(kDamagedArchive));
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings count as failures too: a package that libarchive can read only with
        // reservations is not installed.
        if (status != ARCHIVE_OK) return archive_error(reader.get(), std::string(kDamagedArchive));
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        auto inner = inner_path(name);
        if (!inner) return Error("Пакет обновления содержит недопустимый путь: " + name);
        const auto type = archive_entry_filetype(entry);
        // A hard link may be reported with the type of a regular file, so it has to be recognised
        // by its link target and not by its type.
        if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
            return Error("Пакет обновления содержит запись недопустимого вида: " + name);
        // The entry for the folder itself has nothing to create: install_package made that folder
        // and sets its mode later, whatever mode the archive gives.
        if (inner->empty()) continue;
        const fs::path target = into / *inner;
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return archive_error(writer.get(), "Не удалось распаковать " + name);
        // Folders and links are complete once their header is written; blocks are copied just for
        // regular files with a positive size.
        if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                // The block belongs to the reader and lasts until its next read, so it is written
                // out before the loop goes round. The offset is passed on because a sparse file
                // may leave gaps between blocks.
                status = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (status == ARCHIVE_EOF) break;
                if (status != ARCHIVE_OK) return archive_error(reader.get(), std::string(kDamagedArchive));
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return archive_error(writer.get(), "Не удалось распаковать " + name);
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return archive_error(writer.get(), "Не удалось распаковать " + name);
    }
    // libarchive puts off some folder modes and times until close, so that a read-only folder can
    // still be filled. Closing explicitly lets a failure be reported, which the deleter would
    // discard.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return archive_error(writer.get(), "Не удалось распаковать пакет обновления");
    return {};
}

// The part of an ELF header that says which machines can run the file.
struct ElfKind {
    unsigned char elf_class = 0;
    unsigned char data = 0;
    std::uint16_t type = 0;
    std::uint16_t machine = 0;
};

// Gives none when the file cannot be opened, is shorter than the 20 bytes needed or lacks the ELF
// magic, so the caller treats these alike. `flags` adds to the open flags.
std::optional<ElfKind> elf_kind(const fs::path& file, int flags) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return std::nullopt;
    // 16 identification bytes, then two for the type and two for the machine. These fields sit at
    // the same offsets in 32-bit and 64-bit headers, so the class need not be known before
    // reading.
    std::array<unsigned char, 20> head{};
    ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (got != static_cast<ssize_t>(head.size()) || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    ElfKind kind{.elf_class = head[EI_CLASS], .data = head[EI_DATA]};
    // Both half-words are in the file's own byte order.
    auto half = [&](std::size_t at) {
        // For example, bytes 62, 0 in a little-endian file give 0 << 8 | 62 = 62; a big-endian
        // file stores the same number as 0, 62.
        return kind.data == ELFDATA2MSB ? static_cast<std::uint16_t>(head[at] << 8 | head[at + 1])
                                        : static_cast<std::uint16_t>(head[at + 1] << 8 | head[at]);
    };
    kind.type = half(16);
    kind.machine = half(18);
    return kind;
}

Result<void> check_program(const fs::path& tree, const fs::path& program_name) {
    const fs::path program = tree / program_name;
    struct stat info{};
    // lstat looks at the name itself, so a link called like the program is refused even if it
    // points to a good executable.
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return Error("В пакете обновления нет программы " + program_name.string());
    if ((info.st_mode & S_IXUSR) == 0) return Error("Программа в пакете обновления не исполняемая");
    // The running program is the measure of what this machine accepts. /proc/self/exe is itself a
    // link and must be followed, while the packaged program is opened with O_NOFOLLOW.
    auto ours = elf_kind("/proc/self/exe", 0);
    auto theirs = elf_kind(program, O_NOFOLLOW);
    if (!ours) return Error("Не удалось прочитать заголовок этой программы");
    // Position-independent executables carry ET_DYN, so both types are accepted; an object file,
    // ET_REL, is not.
    if (!theirs || theirs->elf_class != ours->elf_class || theirs->data != ours->data ||
        theirs->machine != ours->machine || (theirs->type != ET_EXEC && theirs->type != ET_DYN))
        return Error("Пакет обновления собран не для этой платформы");
    return {};
}

// The swap replaces the whole folder: anything in it the package does not bring would be lost.
Result<void> check_nothing_dropped(const fs::path& installed, const fs::path& tree) {
    std::error_code error;
    // A failure to open or advance ends the loop just as reaching the end does; the check after
    // the loop tells the two apart.
    for (fs::directory_iterator it(installed, error), end; !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        struct stat info{};
        // With lstat a link in the new tree counts as present even when its target does not exist.
        if (::lstat((tree / name).c_str(), &info) != 0)
            return Error("Папка программы содержит " + name.string() + ", чего нет в пакете обновления");
    }
    if (error) return Error(error.message()).context("Папка программы не читается");
    return {};
}

Result<void> sync_path(const fs::path& path, bool folder) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0) ::close(fd);
        return system_error(errno).context(std::string(kWriteFailed));
    }
    ::close(fd);
    return {};
}

// The new files reach the disk before they take the old ones' place.
Result<void> sync_tree(const fs::path& tree) {
    std::error_code error;
    // Links to folders are not followed by default, so the walk stays inside the tree. Links are
    // not synced themselves, as O_NOFOLLOW would refuse to open them.
    for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end; it.increment(error)) {
        const auto type = it->symlink_status(error).type();
        if (type == fs::file_type::regular || type == fs::file_type::directory)
            TRY(sync_path(it->path(), type == fs::file_type::directory));
    }
    if (error) return Error(error.message()).context(std::string(kWriteFailed));
    // The iterator yields what is inside the tree but not the tree itself, so its own list of
    // names is synced here.
    return sync_path(tree, true);
}

// Best effort: once swapped, the new folder is in place whatever the sync says.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<StagingFolder> StagingFolder::create(const fs::path& installed_folder) {
    // For /opt/app the pattern is /opt/.app.update-XXXXXX; mkdtemp overwrites the six X's in
    // place, after which the string holds the real path.
    std::string pattern =
        (installed_folder.parent_path() / ("." + installed_folder.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return system_error(errno).context("Не удалось создать папку для обновления рядом с программой");
    StagingFolder folder;
    folder.path_ = pattern;
    return folder;
}

// The source is left with an empty path, which remove() takes as owning nothing, so the folder is
// deleted once and not twice.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
    // Without this guard a self-move would delete the very folder the value is meant to keep.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

StagingFolder::~StagingFolder() { remove(); }

// Errors are swallowed because the destructor calls this too. The path is cleared even if deletion
// failed, so a second call does nothing.
void StagingFolder::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
}

Result<void> install_package(const StagingFolder& staging, const fs::path& program) {
    const fs::path installed = program.parent_path();
    const fs::path tree = staging.path() / "tree";
    struct stat installed_info{};
    if (::stat(installed.c_str(), &installed_info) != 0 || !S_ISDIR(installed_info.st_mode))
        return system_error(errno).context("Папка программы недоступна");
    // mkdir fails if "tree" already exists, so a staging folder serves for a single call. The mode
    // stays private to the owner until the chmod below.
    if (::mkdir(tree.c_str(), 0700) != 0) return system_error(errno).context("Не удалось создать папку для обновления");

    TRY(unpack(staging.package_file(), tree));
    TRY(check_program(tree, program.filename()));
    TRY(check_nothing_dropped(installed, tree));
    // The exchange swaps the folders themselves, modes included, so the new one must first take on
    // the old one's mode. The mask strips the file-type bits from st_mode.
    if (::chmod(tree.c_str(), installed_info.st_mode & 07777) != 0)
        return system_error(errno).context("Не удалось подготовить обновление");

    // This comes after the chmod so that the final mode is flushed along with the contents.
    TRY(sync_tree(tree));
    // RENAME_EXCHANGE swaps the two names atomically, so there is no moment without an installed
    // folder. The old contents end up under the staging folder's "tree".
    if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0)
        return system_error(errno).context("Не удалось заменить папку программы");
    sync_folder(installed.parent_path());
    return {};
}

}  // namespace mirrowlane::platform::updater
