#pragma once

// The layer icons the program knows: 64 names, each with its Russian label, compiled in.

#include <map>
#include <string>
#include <string_view>

namespace mirrowlane::app {

// Name -> label, ordered by the names' bytes.
using LayerIconCatalog = std::map<std::string, std::string, std::less<>>;

// The shared catalog, built on first use; ends the process when the built-in text is unreadable.
const LayerIconCatalog& layer_icon_catalog();

// Exact membership: case-sensitive, no trimming.
bool is_layer_icon(std::string_view name);

// The built-in text itself.
extern const std::string_view layer_icon_catalog_text;

}  // namespace mirrowlane::app
