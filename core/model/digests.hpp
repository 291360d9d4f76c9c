#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/records.hpp"

namespace mirrowlane::model {

// Digests are SHA-256 as 64 lower-case hex digits over the compact JSON text of a value.

// The digest of a text's JSON string literal, quotes included.
std::string json_sha256(std::string_view text);
std::string content_digest(std::string_view text);
std::string content_digest(const Card& card);
std::string content_digest(const Question& question);
std::string content_digest(const Project& project);
std::string content_digest(const std::vector<std::string>& texts);

std::string header_hash(const ProjectHeader& header);
std::string card_digest(const Card& card);
inline std::string card_fingerprint(const Card& card) { return card_digest(card); }

// The digest of the JSON array [title, body]: what a dependent card records of a dependency.
std::string card_content_hash(const Card& card);

// The digest of the JSON array [first, number, second].
std::string triple_hash(std::string_view first, std::uint64_t number, std::string_view second);

// (card id, card_content_hash) for every card, in card order.
std::vector<std::pair<std::string, std::string>> content_hash_table(const std::vector<Card>& cards);

// Records the current content hash of each dependency a card lacks one for; entries
// already present stay as they are, so a later change of the dependency shows as stale.
// True when it recorded any.
bool refresh_dependency_hashes(Project& project);

}  // namespace mirrowlane::model
