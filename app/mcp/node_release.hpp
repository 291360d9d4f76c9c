#pragma once

// The Node.js release that installed catalog servers run on: a setting of the build, so that a
// build can be pointed at another archive (the tests serve their own from loopback).

#include <string_view>

namespace mirrowlane::app {

struct NodeRelease {
    std::string_view version;  // "24.24.0"
    // The SHA-256 of the linux-x64 tar.xz archive as 64 lower-case hex digits; an archive whose
    // digest differs is never unpacked.
    std::string_view sha256;
};

const NodeRelease& built_in_node_release();

}  // namespace mirrowlane::app
