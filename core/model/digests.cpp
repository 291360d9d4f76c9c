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

void refresh_dependency_hashes(Project& project) {
    // The table is taken before any change, and each card is hashed once.
    std::unordered_map<std::string, std::string> table;
    for (auto& [id, hash] : content_hash_table(project.cards)) table.emplace(std::move(id), std::move(hash));
    for (Card& card : project.cards) {
        for (const std::string& dependency : card.dependsOn) {
            auto found = table.find(dependency);
            if (found == table.end()) continue;
            card.dependencyHashes.try_emplace(dependency, found->second);
        }
    }
}

}  // namespace mirrowlane::model
