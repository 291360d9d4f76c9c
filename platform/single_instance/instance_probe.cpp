// A launch of a pretend application, for the single-instance tests:
//   instance_probe IDENTIFIER [ARGUMENT...]
// As the running instance it prints "primary", then one record per later launch, replies to
// that launch with each of its arguments that starts with "reply:" (without the prefix), and
// stays until its standard input closes. Handed over to a running instance, it prints each
// reply as "reply=TEXT" and exits with 0 when the instance lets go of it.

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/single_instance/single_instance.hpp"

namespace {

std::mutex output;
std::condition_variable announced_changed;
bool announced = false;

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A launch can arrive before main has said "primary"; its record waits so the output reads in order.
void print_record(const std::string& record) {
    std::unique_lock lock(output);
    announced_changed.wait(lock, [] { return announced; });
    print(record);
}

void announce_primary() {
    std::lock_guard lock(output);
    print("primary\n");
    announced = true;
    announced_changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    namespace si = mirrowlane::platform::single_instance;
    if (argc < 2) {
        std::fprintf(stderr, "usage: instance_probe IDENTIFIER [ARGUMENT...]\n");
        return 2;
    }
    const std::vector<std::string> args(argv, argv + argc);
    auto claimed = si::claim(argv[1], args, std::filesystem::current_path(),
                             [](std::vector<std::string> forwarded, std::filesystem::path cwd, si::Reply reply) {
                                 std::string record = "second\ncwd=" + cwd.string() + "\n";
                                 for (const std::string& arg : forwarded) record += "arg=" + arg + "\n";
                                 print_record(record + "end\n");
                                 for (const std::string& arg : forwarded)
                                     if (arg.starts_with("reply:")) reply.send(std::string_view(arg).substr(6));
                             });
    if (!claimed) {
        std::fprintf(stderr, "%s\n", claimed.error().joined().c_str());
        return 2;
    }
    if (auto* forwarded = std::get_if<si::Forwarded>(&*claimed)) {
        while (auto message = forwarded->next_message()) print("reply=" + *message + "\n");
        return 0;
    }
    announce_primary();
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
