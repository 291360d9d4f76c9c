/*
 * Parses the built-in JSON text into the catalog once and answers lookups from it; text that is no
 * object of strings is a broken build, not a recoverable error.
 */
#include "app/layer_icons/layer_icons.hpp"

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::app {
namespace {

LayerIconCatalog build_catalog() {
    auto value = json::parse_value(layer_icon_catalog_text);
    if (!value || !value->is_object()) invariant_failed("valid bundled layer icon catalog");
    LayerIconCatalog catalog;
    for (auto it = value->begin(); it != value->end(); ++it) {
        if (!it.value().is_string()) invariant_failed("valid bundled layer icon catalog");
        catalog.insert_or_assign(it.key(), it.value().get<std::string>());
    }
    return catalog;
}

}  // namespace

const LayerIconCatalog& layer_icon_catalog() {
    // Initialised on the first call, even with several threads calling; later calls share the same
    // map.
    static const LayerIconCatalog catalog = build_catalog();
    return catalog;
}

bool is_layer_icon(std::string_view name) { return layer_icon_catalog().contains(name); }

}  // namespace mirrowlane::app
