// Started by the tests as a child of ours: writes the descriptors it was given, one
// "NUMBER TARGET" line each, into the file named by its argument. The list goes through a sibling
// ".tmp" renamed over the file, so a reader never sees half of it.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 1;
    const int own = ::dirfd(folder);
    std::string list;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.starts_with('.') || std::atoi(name.c_str()) == own) continue;
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        list += name + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    }
    ::closedir(folder);
    const std::string partial = std::string(argv[1]) + ".tmp";
    std::FILE* out = std::fopen(partial.c_str(), "we");
    if (out == nullptr) return 1;
    std::fwrite(list.data(), 1, list.size(), out);
    if (std::fclose(out) != 0) return 1;
    return std::rename(partial.c_str(), argv[1]) == 0 ? 0 : 1;
}
