#pragma once

// The HTTP client (libcurl underneath). Placeholder interface: the full client follows.

#include <chrono>

#include "core/base/error.hpp"

namespace mirrowlane::platform::http {

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{12'000};
    // From sending the request to the end of the response body.
    std::chrono::milliseconds total_timeout{115'000};
    // A redirect answer is handed to the caller unchanged when false.
    bool follow_redirects = false;
};

class Client {
public:
    static Result<Client> create(ClientSettings settings);
    const ClientSettings& settings() const { return settings_; }

private:
    ClientSettings settings_;
};

}  // namespace mirrowlane::platform::http
