#include "core/model/validation.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"
#include "core/base/sha256.hpp"
#include "core/base/text_memo.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/project_schema.hpp"

namespace mirrowlane::model {
namespace {

constexpr std::string_view kDependencyCycle = "Зависимости содержат цикл";

Error card_error(std::string_view head, std::string_view id, std::string_view tail = {}) {
    std::string text(head);
    text += id;
    text += tail;
    return Error(std::move(text));
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

Result<void> check_sources(const Card& card) {
    for (const Source& source : card.sources) {
        if (!is_safe_source_path(source.path)) return card_error("Недопустимый путь к исходнику: ", source.path);
        bool range_ok = source.startLine
                            ? source.endLine && *source.startLine >= 1 && *source.endLine >= *source.startLine
                            : !source.endLine && !source.fragmentSha256;
        if (!range_ok) return card_error("Некорректный диапазон строк в ", source.path);
        if (source.fragmentSha256 && !source.sha256) return card_error("Фрагмент без хэша файла: ", source.path);
        if (source.fragmentAnchor && !source.fragmentSha256)
            return card_error("Строка привязки без хэша фрагмента: ", source.path);
        if (source.excerpt && source.fragmentSha256 && sha256_hex(*source.excerpt) != *source.fragmentSha256)
            return card_error("Хэш фрагмента не совпадает: ", source.path);
    }
    return {};
}

Result<void> check_card(const Card& card, const std::vector<CardLink>& body_links,
                        const std::unordered_set<std::string_view>& ids) {
    if (!card.sequence.empty()) {
        bool ok = card.children && std::ranges::all_of(card.sequence, [&](const std::string& id) {
                      return contains(*card.children, id);
                  });
        if (!ok) return card_error("Последовательность карточки ", card.id, " может содержать только её подэтапы");
    }
    if (card.children && contains(*card.children, card.id))
        return card_error("Карточка ", card.id, " не может быть вложена в саму себя");
    for (const auto& [id, digest] : card.dependencyHashes)
        if (!contains(card.dependsOn, id)) return card_error("Хэш неизвестной зависимости карточки ", card.id);
    for (std::size_t i = 0; i < card.relations.size(); ++i) {
        const std::string& target = card.relations[i].target;
        bool repeated = std::any_of(card.relations.begin(), card.relations.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const Relation& r) { return r.target == target; });
        if (!(card.id < target) || repeated) return card_error("Некорректные связи карточки ", card.id);
    }
    std::optional<std::string_view> missing;
    visit_card_references(card, body_links, [&](std::string_view id) {
        if (ids.contains(id)) return true;
        missing = id;
        return false;
    });
    if (missing) {
        std::string tail = " ссылается на отсутствующую карточку ";
        tail += *missing;
        return card_error("Карточка ", card.id, tail);
    }
    return check_sources(card);
}

}  // namespace

bool is_safe_source_path(std::string_view path) {
    // One pass: every check of a source file runs this.
    if (path.empty()) return false;
    std::size_t part_start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        const char c = i < path.size() ? path[i] : '/';
        if (c == ':' || c == '\\' || c == '\0') return false;
        if (c != '/') continue;
        const std::string_view part = path.substr(part_start, i - part_start);
        if (part.empty() || part == "." || part == "..") return false;
        part_start = i + 1;
    }
    return true;
}

namespace {

// For Kahn's walk over the cards' dependencies: how many distinct ids each card still waits
// for, and which cards wait for each id.
struct DependencyGraph {
    std::vector<std::size_t> open;
    std::unordered_map<std::string_view, std::vector<std::size_t>> dependents;
};

DependencyGraph dependency_graph(const Project& project) {
    const auto& cards = project.cards;
    DependencyGraph graph{std::vector<std::size_t>(cards.size()), {}};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const auto& depends_on = cards[i].dependsOn;
        // Lists are short (48 at most in a valid map), so repeats are found by looking back.
        for (std::size_t k = 0; k < depends_on.size(); ++k) {
            if (std::find(depends_on.begin(), depends_on.begin() + static_cast<std::ptrdiff_t>(k), depends_on[k]) !=
                depends_on.begin() + static_cast<std::ptrdiff_t>(k))
                continue;
            ++graph.open[i];
            graph.dependents[depends_on[k]].push_back(i);
        }
    }
    return graph;
}

}  // namespace

Result<std::vector<std::string>> dependency_order(const Project& project) {
    const auto& cards = project.cards;
    auto [open, dependents] = dependency_graph(project);

    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (open[i] == 0) ready.push_back(i);
    std::ranges::sort(ready, [&](std::size_t a, std::size_t b) { return cards[a].id < cards[b].id; });
    std::deque<std::size_t> queue(ready.begin(), ready.end());

    std::vector<std::string> order;
    order.reserve(cards.size());
    while (!queue.empty()) {
        std::size_t i = queue.front();
        queue.pop_front();
        order.push_back(cards[i].id);
        auto found = dependents.find(cards[i].id);
        if (found == dependents.end()) continue;
        for (std::size_t d : found->second)
            if (--open[d] == 0) queue.push_back(d);
    }
    if (order.size() != cards.size()) return Error(std::string(kDependencyCycle));
    return order;
}

// Below this many cards a map is checked on the calling thread alone.
constexpr std::size_t kCardsPerThread = 64;
// From this size of map text on, the memory freed by its checks is handed back before the text is written.
constexpr std::size_t kReturnMemoryAfterBytes = std::size_t{1} << 20;

namespace {

Error schema_error(const json::Violation& violation) {
    return Error("Некорректная карта (" + violation.pointer + "): " + violation.description);
}

using IdSet = std::unordered_set<std::string_view>;

// Every card id, each once; a map with repeated ids has fewer ids than cards.
IdSet card_ids(const Project& project) {
    IdSet ids;
    ids.reserve(project.cards.size());
    for (const Card& card : project.cards) ids.insert(card.id);
    return ids;
}

Result<void> check_ids(const Project& project, const IdSet& ids) {
    if (ids.size() < project.cards.size()) return Error("ID карточек должны быть уникальными");
    if (!ids.contains(project.rootCardId)) return Error("Стартовая карточка отсутствует");
    return {};
}

// What dependency_order refuses, without building the order: Kahn's walk reaches the same
// cards in any order, so only how many it reaches is counted.
Result<void> check_dependencies(const Project& project) {
    const auto& cards = project.cards;
    if (std::ranges::all_of(cards, [](const Card& card) { return card.dependsOn.empty(); })) return {};
    auto [open, dependents] = dependency_graph(project);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (open[i] == 0) ready.push_back(i);
    std::size_t reached = 0;
    while (!ready.empty()) {
        const std::size_t i = ready.back();
        ready.pop_back();
        ++reached;
        auto found = dependents.find(cards[i].id);
        if (found == dependents.end()) continue;
        for (std::size_t d : found->second)
            if (--open[d] == 0) ready.push_back(d);
    }
    if (reached != cards.size()) return Error(std::string(kDependencyCycle));
    return {};
}

// The first failure in map order, if any.
Result<void> first_failure(std::vector<std::optional<Error>>& failures) {
    for (auto& failure : failures)
        if (failure) return std::move(*failure);
    return {};
}

}  // namespace

Result<void> check_project_schema(const Value& value) {
    if (auto violation = project_schema().first_violation(value)) return schema_error(*violation);
    return {};
}

Result<void> check_map(const Project& project) {
    const IdSet ids = card_ids(project);
    TRY(check_ids(project, ids));

    // Cards are checked independently (their bodies are parsed for links), so large maps are
    // spread over threads; the first failing card in map order is the one reported.
    std::vector<std::optional<Error>> failures(project.cards.size());
    parallel_for(project.cards.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (auto checked = check_card(project.cards[i], *remembered_card_links(project.cards[i].body), ids);
                !checked)
                failures[i] = std::move(checked.error());
    });
    TRY(first_failure(failures));
    return check_dependencies(project);
}

// The card links of each card that newly passed a pending map's checks, by card index; null for
// the others.
struct PassedCards {
    std::vector<std::shared_ptr<const std::vector<CardLink>>> links;
};

namespace {

using Links = std::shared_ptr<const std::vector<CardLink>>;

// Whether a card passes the schema depends on the card alone (the schema puts no rule across
// the cards), and a save changes few of them: the compact texts of cards that passed lately are
// kept, and only the others are built as values and walked. Each keeps its body's card links
// too, so a known card is looked up once for both.
TextMemo<Links>& passed_cards() {
    static TextMemo<Links> memo(64u << 20);
    return memo;
}

// A card that passes any schema for one, so the header's walk meets a cards array of the map's
// own kind: the array itself is only required to hold a card.
const Value& passing_stand_in() {
    static const Value card = card_to_json_value(Card{.id = "c", .title = "c", .body = ""});
    return card;
}

// The project schema's first violation over the whole map, from the header's walk (the map with
// its cards stood in for) and each card's own. Members are walked in key order after the checks
// of the object itself, so a header violation at the map itself or at "/cards" comes first, one
// under a member that sorts before "cards" comes first too, and any other comes after the cards'.
std::optional<json::Violation> first_schema_violation(std::optional<json::Violation> header,
                                                      std::vector<std::optional<json::Violation>>& cards) {
    if (header) {
        const std::string_view pointer = header->pointer;
        const std::string_view member = pointer.substr(pointer.empty() ? 0 : 1, pointer.find('/', 1) - 1);
        if (pointer.empty() || pointer == "/cards" || member < "cards") return header;
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i]) continue;
        cards[i]->pointer = "/cards/" + std::to_string(i) + cards[i]->pointer;
        return std::move(cards[i]);
    }
    return header;
}

}  // namespace

void forget_validated_cards() { passed_cards().clear(); }

namespace {

// What one pass over the cards finds, by card index: each card's compact text (the same bytes as
// project_to_json writes), its schema violation unless it passed lately, its structural failure,
// and the links of a card that newly passed the schema, to be remembered with its text.
struct CardFindings {
    std::vector<std::string> texts;
    std::vector<std::optional<json::Violation>> schema;
    std::vector<std::optional<Error>> failures;
    std::vector<Links> passed;
};

// With `schema_passed` the cards are known to pass the schema and are only remembered as passing.
// `texts` holds the compact texts of cards known already, by index; empty ones are written here.
// With `joined` the cards' texts are their parts of that map's text, and `texts` stays empty.
// With `unkept_texts` each card's text is written only to be looked up, and `texts` stays empty.
CardFindings check_cards(const Project& project, const IdSet& ids, bool schema_passed, std::vector<std::string> texts,
                         const ValidatedMap* joined = nullptr, bool unkept_texts = false) {
    const std::size_t n = project.cards.size();
    if (joined == nullptr && !unkept_texts) texts.resize(n);
    // Cards known to pass the schema leave no violation to keep.
    CardFindings found{std::move(texts), std::vector<std::optional<json::Violation>>(schema_passed ? 0 : n),
                       std::vector<std::optional<Error>>(n), std::vector<Links>(n)};
    parallel_for(n, kCardsPerThread, [&](std::size_t begin, std::size_t end) {
        std::string unkept;
        for (std::size_t i = begin; i < end; ++i) {
            const Card& card = project.cards[i];
            std::string_view text;
            if (joined != nullptr) {
                text = joined->card_text(i);
            } else if (unkept_texts) {
                unkept.clear();
                write_card_json(card, unkept);
                text = unkept;
            } else {
                if (found.texts[i].empty()) write_card_json(card, found.texts[i]);
                text = found.texts[i];
            }
            Links links;
            if (auto known = passed_cards().find(text)) {
                links = std::move(*known);
            } else {
                links = remembered_card_links(card.body);
                if (!schema_passed) found.schema[i] = card_schema().first_violation(card_to_json_value(card));
                if (schema_passed || !found.schema[i]) found.passed[i] = links;
            }
            if (auto checked = check_card(card, *links, ids); !checked) found.failures[i] = std::move(checked.error());
        }
    });
    return found;
}

// The cards that newly passed the schema are remembered once the map's text is built: their own
// texts are no longer needed then and go to the memo as they are.
void remember_passed(CardFindings& found) {
    std::vector<std::pair<std::string, Links>> passed;
    for (std::size_t i = 0; i < found.texts.size(); ++i)
        if (found.passed[i]) passed.emplace_back(std::move(found.texts[i]), std::move(found.passed[i]));
    passed_cards().insert_all(std::move(passed));
}

Project without_cards(const Project& project) {
    return Project{project.schemaVersion, project.projectId, project.title, project.rootCardId, project.topic, {}};
}

Result<void> check_schema(const Project& project, CardFindings& found) {
    const Project header = without_cards(project);
    Value header_value = project_to_json_value(header);
    if (!project.cards.empty()) header_value["cards"].push_back(passing_stand_in());
    if (auto violation = first_schema_violation(project_schema().first_violation(header_value), found.schema))
        return schema_error(*violation);
    return {};
}

// The header's text ends in "[]}": the cards go between its brackets, each copied to its own
// place on several threads.
std::string joined_text(const Project& project, const std::vector<std::string>& card_texts,
                        std::vector<CardSpan>& spans) {
    const std::string header = project_to_json(without_cards(project));
    const std::size_t open = header.size() - 2;
    spans.resize(card_texts.size());
    std::size_t size = open;
    for (std::size_t i = 0; i < card_texts.size(); ++i) {
        if (i > 0) ++size;
        spans[i] = CardSpan{size, card_texts[i].size()};
        size += card_texts[i].size();
    }
    std::string text;
    text.resize_and_overwrite(size + 2, [&](char* out, std::size_t total) {
        std::memcpy(out, header.data(), open);
        parallel_for(card_texts.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (i > 0) out[spans[i].offset - 1] = ',';
                std::memcpy(out + spans[i].offset, card_texts[i].data(), card_texts[i].size());
            }
        });
        std::memcpy(out + total - 2, "]}", 2);
        return total;
    });
    return text;
}

Result<void> check_size(const std::string& text) {
    if (text.size() > kMapFileLimit) return Error("Карта превышает 12 МиБ");
    return {};
}

// check_map's failures, the first of them in map order.
Result<void> structure_of(const Project& project, const IdSet& ids, CardFindings& found) {
    TRY(check_ids(project, ids));
    TRY(first_failure(found.failures));
    return check_dependencies(project);
}

// One pass over the cards, on several threads for a large map: each card's compact text, its
// schema walk unless it passed lately, and its structural checks. Their failures are kept by place
// and reported in validate_project's order (the schema, the size, then the structure). A map just
// read from a map file (`from_map_file`) reports check_map's failures first and has only its
// header walked by the schema.
Result<std::string> checked_text(const Project& project, bool from_map_file, std::vector<CardSpan>& spans,
                                 std::vector<std::string> card_texts = {}) {
    const IdSet ids = card_ids(project);
    CardFindings found = check_cards(project, ids, from_map_file, std::move(card_texts));
    if (from_map_file) TRY(structure_of(project, ids, found));
    TRY(check_schema(project, found));
    std::string text = joined_text(project, found.texts, spans);
    remember_passed(found);
    TRY(check_size(text));
    if (!from_map_file) TRY(structure_of(project, ids, found));
    return text;
}

Result<ValidatedMap> validate_with_text(Project project, bool from_map_file, std::vector<std::string> card_texts = {}) {
    std::vector<CardSpan> spans;
    std::string text = TRY(checked_text(project, from_map_file, spans, std::move(card_texts)));
    return ValidatedMap{std::move(project), std::move(text), std::move(spans)};
}

// checked_text's checks of a map from a map file before its text is written, less the text's
// size, which is checked last. The cards that newly passed are left in `passed`, to be
// remembered once the map is stored.
Result<void> map_file_checks(const Project& project, PassedCards& passed) {
    const IdSet ids = card_ids(project);
    CardFindings found = check_cards(project, ids, true, {}, nullptr, true);
    TRY(structure_of(project, ids, found));
    TRY(check_schema(project, found));
    passed.links = std::move(found.passed);
    return {};
}

// The map's compact text with each card written straight into its place, on several threads;
// `sizes` are the cards' compact sizes, by index.
std::string written_text(const Project& project, const std::vector<std::size_t>& sizes, std::vector<CardSpan>& spans) {
    const std::string header = project_to_json(without_cards(project));
    const std::size_t open = header.size() - 2;
    spans.resize(sizes.size());
    std::size_t size = open;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i > 0) ++size;
        spans[i] = CardSpan{size, sizes[i]};
        size += sizes[i];
    }
    std::string text;
    text.resize_and_overwrite(size + 2, [&](char* out, std::size_t total) {
        std::memcpy(out, header.data(), open);
        parallel_for(sizes.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
            std::string card;
            for (std::size_t i = begin; i < end; ++i) {
                card.clear();
                write_card_json(project.cards[i], card);
                // The sizes were measured on the same records by the same writer.
                if (card.size() != spans[i].size) invariant_failed("card text size");
                if (i > 0) out[spans[i].offset - 1] = ',';
                std::memcpy(out + spans[i].offset, card.data(), card.size());
            }
        });
        std::memcpy(out + total - 2, "]}", 2);
        return total;
    });
    return text;
}

// Whether the store would fill in a dependency hash, changing the map and its text.
bool lacks_dependency_hashes(const Project& project) {
    return std::ranges::any_of(project.cards, [](const Card& card) {
        return std::ranges::any_of(card.dependsOn, [&](const std::string& id) { return !card.dependencyHashes.contains(id); });
    });
}

}  // namespace

Result<PendingMap> pending_validated_map(Project project, std::vector<std::size_t> compact_sizes) {
    const bool known = compact_sizes.size() == project.cards.size() &&
                       std::ranges::none_of(compact_sizes, [](std::size_t size) { return size == 0; });
    if (!known || lacks_dependency_hashes(project)) {
        auto map = std::make_unique<ValidatedMap>(TRY(checked_validated_map(std::move(project))));
        std::promise<Result<void>> done;
        done.set_value({});
        return PendingMap{nullptr, std::move(map), done.get_future().share()};
    }
    // The checks go first, on the records alone, and the text is written only for a map that
    // passed them: else the records, the text and the checks' findings of a large map would all
    // be held at once.
    auto passed = std::make_shared<PassedCards>();
    Result<void> outcome = map_file_checks(project, *passed);
    // What the checks freed stays resident on the heaps of their threads unless handed back.
    std::size_t text_size = 0;
    for (std::size_t size : compact_sizes) text_size += size;
    if (text_size >= kReturnMemoryAfterBytes) return_freed_memory();
    auto map = std::make_unique<ValidatedMap>();
    if (outcome) {
        map->text = written_text(project, compact_sizes, map->cards);
        outcome = check_size(map->text);
    }
    map->project = std::move(project);
    std::promise<Result<void>> done;
    done.set_value(std::move(outcome));
    return PendingMap{std::move(passed), std::move(map), done.get_future().share()};
}

void remember_checked_cards(PendingMap& pending) {
    if (!pending.passed || !pending.map || !pending.checks.valid() || !pending.checks.get()) return;
    const ValidatedMap& map = *pending.map;
    std::vector<Links>& links = pending.passed->links;
    std::vector<std::size_t> cards;
    for (std::size_t i = 0; i < links.size() && i < map.cards.size(); ++i)
        if (links[i]) cards.push_back(i);
    // The texts are copied on several threads: this runs after the store, while the caller waits.
    std::vector<std::pair<std::string, Links>> passed(cards.size());
    parallel_for(cards.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            passed[k] = {std::string(map.card_text(cards[k])), std::move(links[cards[k]])};
    });
    links.clear();
    passed_cards().insert_all(std::move(passed));
}

Result<std::string> validated_project_text(const Project& project) {
    std::vector<CardSpan> spans;
    return checked_text(project, false, spans);
}

Result<ValidatedMap> validated_map(Project project) { return validate_with_text(std::move(project), false); }

Result<ValidatedMap> checked_validated_map(Project project, std::vector<std::string> card_texts) {
    return validate_with_text(std::move(project), true, std::move(card_texts));
}

void rewrite_map_text(ValidatedMap& map) {
    std::vector<std::string> card_texts(map.project.cards.size());
    parallel_for(card_texts.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) write_card_json(map.project.cards[i], card_texts[i]);
    });
    map.text = joined_text(map.project, card_texts, map.cards);
}

Result<void> validate_project(const Project& project) {
    TRY(validated_project_text(project));
    return {};
}

}  // namespace mirrowlane::model
