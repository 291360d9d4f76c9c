/*
 * Turns values into compact JSON text in a buffer and hashes those bytes, so any change in
 * spacing, escaping or key order changes the digest. Whole records go through the model's JSON
 * writers, while single texts, pairs and triples are put together here. The pair hash over title
 * and body is also what gets stored in dependent cards as the record of what a dependency held.
 */
#include "core/model/digests.hpp"

#include <charconv>
#include <unordered_map>

#include "core/base/sha256.hpp"
#include "core/json/writer.hpp"
#include "core/model/json_forms.hpp"

namespace mirrowlane::model {

std::string json_sha256(std::string_view text) {
    std::string buffer;
    buffer.reserve(128);
    json::append_string(buffer, text);
    return sha256_hex(buffer);
}

std::string content_digest(std::string_view text) { return json_sha256(text); }

std::string content_digest(const Card& card) {
    std::string buffer;
    buffer.reserve(128);
    write_card_json(card, buffer);
    return sha256_hex(buffer);
}

std::string content_digest(const Question& question) {
    std::string buffer;
    buffer.reserve(128);
    write_question(question, buffer);
    return sha256_hex(buffer);
}

std::string content_digest(const Project& project) { return sha256_hex(project_to_json(project)); }

std::string content_digest(const std::vector<std::string>& texts) {
    std::string buffer;
    buffer.reserve(128);
    // The writer places the commas and escapes the strings; an empty list gives "[]".
    json::Writer w(buffer);
    w.begin_array();
    for (const auto& t : texts) w.string(t);
    w.end_array();
    return sha256_hex(buffer);
}

std::string header_hash(const ProjectHeader& header) { return sha256_hex(header_to_json(header)); }

std::string card_digest(const Card& card) { return content_digest(card); }

std::string card_content_hash(const Card& card) {
    std::string buffer;
    // The 8 covers two brackets, a comma and four quotes, with one to spare. Escapes can need
    // more, and the buffer then grows.
    buffer.reserve(card.title.size() + card.body.size() + 8);
    buffer += '[';
    json::append_string(buffer, card.title);
    buffer += ',';
    json::append_string(buffer, card.body);
    buffer += ']';
    return sha256_hex(buffer);
}

std::string triple_hash(std::string_view first, std::uint64_t number, std::string_view second) {
    std::string buffer;
    buffer.reserve(128);
    buffer += '[';
    json::append_string(buffer, first);
    buffer += ',';
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    (void)ec;
    buffer.append(digits, end);
    buffer += ',';
    json::append_string(buffer, second);
    buffer += ']';
    return sha256_hex(buffer);
}

std::vector<std::pair<std::string, std::string>> content_hash_table(const std::vector<Card>& cards) {
    std::vector<std::pair<std::string, std::string>> table;
    table.reserve(cards.size());
    for (const Card& card : cards) table.emplace_back(card.id, card_content_hash(card));
    return table;
}

bool refresh_dependency_hashes(Project& project) {
    // Only the cards depended on without a recorded hash are hashed, each once. Hashes cover the
    // title and body alone, which this leaves as they are, so hashing as needed gives the hashes
    // of the map as it came; of a repeated id the first card counts.
    std::unordered_map<std::string_view, std::size_t> first_of;
    // Keys in both tables are views of ids held by the project's cards. They stay valid because
    // the loops add and remove no card and change no id.
    std::unordered_map<std::string_view, std::string> hashes;
    bool changed = false;
    for (Card& card : project.cards) {
        for (const std::string& dependency : card.dependsOn) {
            if (card.dependencyHashes.contains(dependency)) continue;
            // The index is built at the first missing hash, so a map with nothing to record pays
            // for no table. It holds at least the current card's id afterwards, so it is built
            // once.
            if (first_of.empty()) {
                first_of.reserve(project.cards.size());
                for (std::size_t i = 0; i < project.cards.size(); ++i) first_of.try_emplace(project.cards[i].id, i);
            }
            auto found = first_of.find(dependency);
            // A dependency that no card matches gets no entry, so a later call tries it again and
            // records it if such a card has been added.
            if (found == first_of.end()) continue;
            auto hash = hashes.find(dependency);
            if (hash == hashes.end())
                hash = hashes.emplace(found->first, card_content_hash(project.cards[found->second])).first;
            card.dependencyHashes.emplace(dependency, hash->second);
            changed = true;
        }
    }
    return changed;
}

}  // namespace mirrowlane::model
