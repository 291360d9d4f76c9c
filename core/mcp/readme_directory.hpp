#pragma once

// The two README server lists of the MCP directory, read as people write them: a server
// section, category headings, one entry per list line with a link and a description.

#include <string_view>
#include <vector>

#include "core/mcp/listing.hpp"

namespace mirrowlane::mcp {

// The listings of `text` in page order (`source` is community or remote). Lines that do not
// fit are skipped; it never fails.
std::vector<Listing> parse_readme_directory(std::string_view text, DirectorySource source);

}  // namespace mirrowlane::mcp
