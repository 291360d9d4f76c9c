#include "core/base/system_error.hpp"

#include <array>
#include <cstring>

namespace mirrowlane {

std::string system_message(int err) {
    // The GNU strerror_r: the text is either a constant of the C library or written into the buffer.
    std::array<char, 256> buffer{};
    return ::strerror_r(err, buffer.data(), buffer.size());
}

Error system_error(int err) { return Error(system_message(err)); }

}  // namespace mirrowlane
