// One credential-store operation in a process of its own, so that a test can choose the D-Bus
// session (or the lack of one) it runs against: libsecret keeps its connection for the life of
// a process.
//
//   secrets_probe read SERVICE USER          prints "missing" or "found " and the value's SHA-256
//   secrets_probe write SERVICE USER < SECRET
//   secrets_probe remove SERVICE USER
// A failure prints "error: " and the error text, and exits with 1.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/base/sha256.hpp"
#include "platform/secrets/store.hpp"

namespace secrets = mirrowlane::platform::secrets;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: secrets_probe read|write|remove SERVICE USER\n";
        return 2;
    }
    const std::string_view verb = argv[1];
    const std::string_view service = argv[2];
    const std::string_view user = argv[3];
    auto report = [](const mirrowlane::Error& error) {
        std::cout << "error: " << error.joined() << '\n';
        return 1;
    };
    if (verb == "read") {
        auto value = secrets::read(service, user);
        if (!value) return report(value.error());
        if (!*value) std::cout << "missing\n";
        else std::cout << "found " << mirrowlane::sha256_hex(**value) << '\n';
        return 0;
    }
    if (verb == "write") {
        const std::string secret(std::istreambuf_iterator<char>(std::cin), {});
        auto done = secrets::write(service, user, secret);
        if (!done) return report(done.error());
        return 0;
    }
    if (verb == "remove") {
        auto done = secrets::remove(service, user);
        if (!done) return report(done.error());
        return 0;
    }
    std::cerr << "secrets_probe: unknown operation\n";
    return 2;
}
