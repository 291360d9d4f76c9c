/*
 * Converts access levels to and from their texts through one table indexed by the enum's value.
 * Texts from outside go through strict readers that fail on an unknown text, while a stored text
 * always yields a level, so its callers have no error to handle.
 */
#include "core/sync/access.hpp"

#include <array>

#include "core/json/decode.hpp"
#include "core/json/messages.hpp"

namespace mirrowlane::sync {
namespace {

// The order must follow the enumerators of ProjectAccess, since an index here is cast straight to
// the enum: index 2 is "view".
constexpr std::array<std::string_view, 4> kAccessTexts = {"owner", "edit", "view", "revoked"};

}  // namespace

std::string_view access_text(ProjectAccess access) { return kAccessTexts[static_cast<std::size_t>(access)]; }

Result<ProjectAccess> match_access(std::string_view text) {
    for (std::size_t i = 0; i < kAccessTexts.size(); ++i)
        if (kAccessTexts[i] == text) return static_cast<ProjectAccess>(i);
    return Error(json::unknown_variant(text, kAccessTexts));
}

Result<ProjectAccess> read_access(json::TextReader& r) {
    return static_cast<ProjectAccess>(TRY(json::read_variant_index(r, kAccessTexts)));
}

Result<ProjectAccess> read_access(const json::Value& v) {
    return static_cast<ProjectAccess>(TRY(json::read_variant_index(v, kAccessTexts)));
}

ProjectAccess stored_access(std::optional<std::string_view> text) {
    if (!text) return ProjectAccess::owner;
    auto access = match_access(*text);
    return access ? *access : ProjectAccess::revoked;
}

bool may_change(ProjectAccess access) { return access == ProjectAccess::owner || access == ProjectAccess::edit; }

}  // namespace mirrowlane::sync
