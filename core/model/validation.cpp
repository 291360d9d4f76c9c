#include "core/model/validation.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <iterator>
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
constexpr std::string_view kDuplicateIds = "ID карточек должны быть уникальными";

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

Error missing_reference(std::string_view card, std::string_view missing) {
    std::string tail = " ссылается на отсутствующую карточку ";
    tail += missing;
    return card_error("Карточка ", card, tail);
}

// A card's own checks, those it fails before its references are looked up.
Result<void> check_card_itself(const Card& card) {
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
    return {};
}

// `ids` answers contains(id) for every card id of the map.
template <class Ids>
Result<void> check_card(const Card& card, const std::vector<CardLink>& body_links, const Ids& ids) {
    TRY(check_card_itself(card));
    std::optional<std::string_view> missing;
    visit_card_references(card, body_links, [&](std::string_view id) {
        if (ids.contains(id)) return true;
        missing = id;
        return false;
    });
    if (missing) return missing_reference(card.id, *missing);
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

// Adds the card at `i`, which depends on `depends_on`.
void add_dependencies(DependencyGraph& graph, std::size_t i, const std::vector<std::string>& depends_on) {
    // Lists are short (48 at most in a valid map), so repeats are found by looking back.
    for (std::size_t k = 0; k < depends_on.size(); ++k) {
        if (std::find(depends_on.begin(), depends_on.begin() + static_cast<std::ptrdiff_t>(k), depends_on[k]) !=
            depends_on.begin() + static_cast<std::ptrdiff_t>(k))
            continue;
        ++graph.open[i];
        graph.dependents[depends_on[k]].push_back(i);
    }
}

DependencyGraph dependency_graph(const Project& project) {
    const auto& cards = project.cards;
    DependencyGraph graph{std::vector<std::size_t>(cards.size()), {}};
    for (std::size_t i = 0; i < cards.size(); ++i) add_dependencies(graph, i, cards[i].dependsOn);
    return graph;
}

}  // namespace

Result<std::vector<std::size_t>> dependency_order(const Project& project) {
    const auto& cards = project.cards;
    auto [open, dependents] = dependency_graph(project);

    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (open[i] == 0) ready.push_back(i);
    std::ranges::sort(ready, [&](std::size_t a, std::size_t b) { return cards[a].id < cards[b].id; });
    std::deque<std::size_t> queue(ready.begin(), ready.end());

    std::vector<std::size_t> order;
    order.reserve(cards.size());
    while (!queue.empty()) {
        std::size_t i = queue.front();
        queue.pop_front();
        order.push_back(i);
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
// The parts a map's text is written in when its records are dropped as it goes: the text of the
// first part is all that is held beside the whole of the records.
constexpr std::size_t kDroppedRecordParts = 4;

namespace {

Error schema_error(const json::Violation& violation) {
    return Error("Некорректная карта (" + violation.pointer + "): " + violation.description);
}

// The cards' ids, each once, for lookups: a table of views open-addressed by their hash, which
// is built without a block per id. The views must outlive it.
class IdSet {
public:
    void reserve(std::size_t count) {
        if (count * 2 > slots_.size()) grow(count * 2);
    }

    // False when the id was there already.
    bool insert(std::string_view id) {
        if ((size_ + 1) * 2 > slots_.size()) grow((size_ + 1) * 2);
        std::string_view& slot = slots_[slot_of(id)];
        if (slot.data() != nullptr) return false;
        slot = id.data() != nullptr ? id : std::string_view("");
        ++size_;
        return true;
    }

    bool contains(std::string_view id) const { return !slots_.empty() && slots_[slot_of(id)].data() != nullptr; }

    std::size_t size() const { return size_; }

private:
    // The id's slot, or the free one it would take; a free slot's view has no data.
    std::size_t slot_of(std::string_view id) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = std::hash<std::string_view>{}(id)&mask;
        while (slots_[i].data() != nullptr && slots_[i] != id) i = (i + 1) & mask;
        return i;
    }

    void grow(std::size_t at_least) {
        std::size_t capacity = 16;
        while (capacity < at_least) capacity *= 2;
        std::vector<std::string_view> old(capacity);
        old.swap(slots_);
        for (std::string_view id : old)
            if (id.data() != nullptr) slots_[slot_of(id)] = id;
    }

    std::vector<std::string_view> slots_;
    std::size_t size_ = 0;
};

// Every card id, each once; a map with repeated ids has fewer ids than cards.
IdSet card_ids(const Project& project) {
    IdSet ids;
    ids.reserve(project.cards.size());
    for (const Card& card : project.cards) ids.insert(card.id);
    return ids;
}

Result<void> check_ids(std::size_t cards, std::string_view root, const IdSet& ids) {
    if (ids.size() < cards) return Error(std::string(kDuplicateIds));
    if (!ids.contains(root)) return Error(std::string(kRootCardMissing));
    return {};
}

Result<void> check_ids(const Project& project, const IdSet& ids) {
    return check_ids(project.cards.size(), project.rootCardId, ids);
}

// What dependency_order refuses, without building the order: Kahn's walk reaches the same
// cards in any order, so only how many it reaches is counted. `id(i)` is the id of the card at i.
template <class Id>
Result<void> check_dependencies(DependencyGraph graph, const Id& id) {
    auto& [open, dependents] = graph;
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < open.size(); ++i)
        if (open[i] == 0) ready.push_back(i);
    std::size_t reached = 0;
    while (!ready.empty()) {
        const std::size_t i = ready.back();
        ready.pop_back();
        ++reached;
        auto found = dependents.find(id(i));
        if (found == dependents.end()) continue;
        for (std::size_t d : found->second)
            if (--open[d] == 0) ready.push_back(d);
    }
    if (reached != open.size()) return Error(std::string(kDependencyCycle));
    return {};
}

Result<void> check_dependencies(const Project& project) {
    const auto& cards = project.cards;
    if (std::ranges::all_of(cards, [](const Card& card) { return card.dependsOn.empty(); })) return {};
    return check_dependencies(dependency_graph(project), [&](std::size_t i) { return std::string_view(cards[i].id); });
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
// Never destroyed: the idle thread may still clear it while the program exits.
TextMemo<Links>& passed_cards() {
    static auto* memo = new TextMemo<Links>(64u << 20);
    return *memo;
}

// A card that passes any schema for one, so the header's walk meets a cards array of the map's
// own kind: the array itself is only required to hold a card.
const Value& passing_stand_in() {
    static const Value card = card_to_json_value(Card{.id = "c", .title = "c", .body = ""});
    return card;
}

// The card schema's first violation in the card, its value built only for a card that breaks it.
std::optional<json::Violation> card_violation(const Card& card) {
    if (card_meets_schema(card)) return std::nullopt;
    return card_schema().first_violation(card_to_json_value(card));
}

// The project schema's first violation over the whole map, from the header's walk (the map with
// its cards stood in for) and each card's own. Members are walked in key order after the checks
// of the object itself, so a header violation at the map itself or at "/cards" comes first, one
// under a member that sorts before "cards" comes first too, and any other comes after the cards'.
// `card` is the first card's own violation in map order, with the card's index.
using CardViolation = std::pair<std::size_t, json::Violation>;

std::optional<json::Violation> first_schema_violation(std::optional<json::Violation> header,
                                                      std::optional<CardViolation> card) {
    if (header) {
        const std::string_view pointer = header->pointer;
        const std::string_view member = pointer.substr(pointer.empty() ? 0 : 1, pointer.find('/', 1) - 1);
        if (pointer.empty() || pointer == "/cards" || member < "cards") return header;
    }
    if (card) {
        card->second.pointer = "/cards/" + std::to_string(card->first) + card->second.pointer;
        return std::move(card->second);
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
                if (!schema_passed) found.schema[i] = card_violation(card);
                if (schema_passed || !found.schema[i]) found.passed[i] = links;
            }
            if (auto checked = check_card(card, *links, ids); !checked) found.failures[i] = std::move(checked.error());
        }
    });
    return found;
}

// Remembers cards that passed. The memo only spares later checks their walk: once it holds a large
// map's cards, it goes when the program has been idle, as a map's records do where the store keeps
// them.
void remember_all_passed(std::vector<std::pair<std::string, Links>> passed) {
    std::size_t bytes = 0;
    for (const auto& entry : passed) bytes += entry.first.size();
    passed_cards().insert_all(std::move(passed));
    if (bytes >= kReturnMemoryAfterBytes) release_when_idle(&passed_cards(), [] { passed_cards().clear(); });
}

// The cards that newly passed the schema are remembered once the map's text is built: their own
// texts are no longer needed then and go to the memo as they are.
void remember_passed(CardFindings& found) {
    std::vector<std::pair<std::string, Links>> passed;
    for (std::size_t i = 0; i < found.texts.size(); ++i)
        if (found.passed[i]) passed.emplace_back(std::move(found.texts[i]), std::move(found.passed[i]));
    remember_all_passed(std::move(passed));
}

Project without_cards(const Project& project) {
    return Project{project.schemaVersion, project.projectId, project.title, project.rootCardId, project.topic, {}};
}

// `any_cards` tells whether the map holds a card, which its header alone does not.
Result<void> check_schema(const Project& project, std::optional<CardViolation> first_card, bool any_cards) {
    const Project header = without_cards(project);
    Value header_value = project_to_json_value(header);
    if (any_cards) header_value["cards"].push_back(passing_stand_in());
    if (auto violation = first_schema_violation(project_schema().first_violation(header_value), std::move(first_card)))
        return schema_error(*violation);
    return {};
}

Result<void> check_schema(const Project& project, std::optional<CardViolation> first_card) {
    return check_schema(project, std::move(first_card), !project.cards.empty());
}

Result<void> check_schema(const Project& project, CardFindings& found) {
    std::optional<CardViolation> first_card;
    for (std::size_t i = 0; i < found.schema.size() && !first_card; ++i)
        if (auto& finding = found.schema[i]) first_card.emplace(i, std::move(*finding));
    return check_schema(project, std::move(first_card));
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
        std::copy_n(header.data(), open, out);
        parallel_for(card_texts.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (i > 0) out[spans[i].offset - 1] = ',';
                std::copy_n(card_texts[i].data(), card_texts[i].size(), out + spans[i].offset);
            }
        });
        std::copy_n("]}", 2, out + total - 2);
        return total;
    });
    return text;
}

Result<void> check_size(std::size_t size) {
    if (size > kMapFileLimit) return Error("Карта превышает 12 МиБ");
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
    TRY(check_size(text.size()));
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

// Leaves the card its id alone and frees every buffer of the rest: assigned over, a string would
// keep its own buffer. The id keeps its own: nothing is allocated while the records go.
void keep_only_id(Card& card) {
    Card gone = std::move(card);
    card = Card{.id = std::move(gone.id)};
}

// Each card's place in a map's text whose cards start at `open`, one after another with a comma
// between: the size of the text up to its closing brackets.
std::size_t lay_out_cards(std::size_t open, const std::vector<std::size_t>& sizes, std::vector<CardSpan>& spans) {
    spans.resize(sizes.size());
    std::size_t size = open;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i > 0) ++size;
        spans[i] = CardSpan{size, sizes[i]};
        size += sizes[i];
    }
    return size;
}

// The map's compact text with each card written straight into its place, on several threads;
// `sizes` are the cards' compact sizes, by index. With `records` ids, the cards are written a
// part of the map at a time and each part's records are then dropped, all but the ids, and their
// memory handed back: else the map's records and its whole text would be held at once.
std::string written_text(Project& project, const std::vector<std::size_t>& sizes, std::vector<CardSpan>& spans,
                         PendingRecords records) {
    const std::string header = project_to_json(without_cards(project));
    const std::size_t open = header.size() - 2;
    const std::size_t size = lay_out_cards(open, sizes, spans);
    const bool drop = records == PendingRecords::ids;
    const bool large = size >= kReturnMemoryAfterBytes;
    const std::size_t n = sizes.size();
    const std::size_t parts = drop && large ? kDroppedRecordParts : 1;
    std::string text;
    text.resize_and_overwrite(size + 2, [&](char* out, std::size_t total) {
        std::copy_n(header.data(), open, out);
        for (std::size_t part = 0; part < parts; ++part) {
            const std::size_t first = n * part / parts, last = n * (part + 1) / parts;
            parallel_for(last - first, kCardsPerThread, [&](std::size_t begin, std::size_t end) {
                std::string card;
                for (std::size_t i = first + begin; i < first + end; ++i) {
                    card.clear();
                    write_card_json(project.cards[i], card);
                    // The sizes were measured on the same records by the same writer.
                    if (card.size() != spans[i].size) invariant_failed("card text size");
                    if (i > 0) out[spans[i].offset - 1] = ',';
                    std::copy_n(card.data(), card.size(), out + spans[i].offset);
                    if (drop) keep_only_id(project.cards[i]);
                }
            });
            if (drop && large) return_freed_memory();
        }
        std::copy_n("]}", 2, out + total - 2);
        return total;
    });
    return text;
}

// Whether the store would fill in a dependency hash, changing the map and its text.
bool lacks_dependency_hashes(const Project& project) {
    return std::ranges::any_of(project.cards, [](const Card& card) {
        return std::ranges::any_of(card.dependsOn,
                                   [&](const std::string& id) { return !card.dependencyHashes.contains(id); });
    });
}

}  // namespace

Result<PendingMap> pending_validated_map(Project project, std::vector<std::size_t> compact_sizes,
                                         PendingRecords records) {
    const bool known = compact_sizes.size() == project.cards.size() &&
                       std::ranges::none_of(compact_sizes, [](std::size_t size) { return size == 0; });
    const bool lacks_hashes = lacks_dependency_hashes(project);
    if (!known || lacks_hashes) {
        auto map = std::make_unique<ValidatedMap>(TRY(checked_validated_map(std::move(project))));
        // The store fills in missing dependency hashes from the records.
        if (records == PendingRecords::ids && !lacks_hashes)
            for (Card& card : map->project.cards) keep_only_id(card);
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
        map->text = written_text(project, compact_sizes, map->cards, records);
        outcome = check_size(map->text.size());
    }
    map->project = std::move(project);
    std::promise<Result<void>> done;
    done.set_value(std::move(outcome));
    return PendingMap{std::move(passed), std::move(map), done.get_future().share()};
}

void CardFacts::add(Card card) {
    const std::size_t index = ids.size();
    const Links links = remembered_card_links(card.body);
    if (auto itself = check_card_itself(card); !itself) failures.emplace_back(index, std::move(itself.error()));
    else if (auto sources = check_sources(card); !sources)
        source_failures.emplace_back(index, std::move(sources.error()));
    visit_card_references(card, *links, [&](std::string_view id) {
        references.emplace_back(id);
        return true;
    });
    reference_ends.push_back(references.size());
    if (!card.dependsOn.empty()) {
        lacks_dependency_hashes = lacks_dependency_hashes || std::ranges::any_of(card.dependsOn, [&](const auto& id) {
                                      return !card.dependencyHashes.contains(id);
                                  });
        dependencies.emplace_back(index, std::move(card.dependsOn));
    }
    ids.push_back(std::move(card.id));
}

CardFacts CardFacts::joined(std::vector<CardFacts> runs) {
    CardFacts all;
    std::size_t cards = 0, references = 0;
    for (const CardFacts& run : runs) cards += run.ids.size(), references += run.references.size();
    all.ids.reserve(cards);
    all.reference_ends.reserve(cards);
    all.references.reserve(references);
    for (CardFacts& run : runs) {
        const std::size_t first = all.ids.size(), first_reference = all.references.size();
        std::ranges::move(run.ids, std::back_inserter(all.ids));
        for (std::size_t end : run.reference_ends) all.reference_ends.push_back(first_reference + end);
        std::ranges::move(run.references, std::back_inserter(all.references));
        for (auto& [i, dependsOn] : run.dependencies) all.dependencies.emplace_back(first + i, std::move(dependsOn));
        for (auto& [i, error] : run.failures) all.failures.emplace_back(first + i, std::move(error));
        for (auto& [i, error] : run.source_failures) all.source_failures.emplace_back(first + i, std::move(error));
        all.lacks_dependency_hashes = all.lacks_dependency_hashes || run.lacks_dependency_hashes;
        run = CardFacts{};
    }
    return all;
}

Result<void> check_card_facts(const Project& header, CardFacts& facts) {
    const std::size_t n = facts.ids.size();
    IdSet ids;
    ids.reserve(n);
    for (const std::string& id : facts.ids) ids.insert(id);
    TRY(check_ids(n, header.rootCardId, ids));
    // The first card in map order that fails, with check_card's order of checks within it.
    const std::size_t first_own = facts.failures.empty() ? n : facts.failures.front().first;
    const std::size_t first_source = facts.source_failures.empty() ? n : facts.source_failures.front().first;
    for (std::size_t i = 0, reference = 0; i < n; ++i) {
        if (i == first_own) return std::move(facts.failures.front().second);
        for (; reference < facts.reference_ends[i]; ++reference)
            if (!ids.contains(facts.references[reference]))
                return missing_reference(facts.ids[i], facts.references[reference]);
        if (i == first_source) return std::move(facts.source_failures.front().second);
    }
    if (!facts.dependencies.empty()) {
        DependencyGraph graph{std::vector<std::size_t>(n), {}};
        for (const auto& [i, dependsOn] : facts.dependencies) add_dependencies(graph, i, dependsOn);
        TRY(check_dependencies(std::move(graph), [&](std::size_t i) { return std::string_view(facts.ids[i]); }));
    }
    return check_schema(header, std::nullopt, n > 0);
}

Result<MapTextFrame> frame_map_text(const Project& header, const std::vector<std::size_t>& sizes,
                                    std::vector<CardSpan>& spans) {
    std::string text = project_to_json(without_cards(header));
    text.resize(text.size() - 2);
    const std::size_t size = lay_out_cards(text.size(), sizes, spans) + 2;
    TRY(check_size(size));
    return MapTextFrame{std::move(text), size};
}

void write_map_frame(const MapTextFrame& frame, const std::vector<CardSpan>& spans, char* out) {
    std::copy_n(frame.head.data(), frame.head.size(), out);
    for (std::size_t i = 1; i < spans.size(); ++i) out[spans[i].offset - 1] = ',';
    std::copy_n("]}", 2, out + frame.size - 2);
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
    remember_all_passed(std::move(passed));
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

void index_base(ValidatedBase& base) {
    base.index.clear();
    base.index.reserve(base.map.project.cards.size());
    for (std::size_t i = 0; i < base.map.project.cards.size(); ++i) base.index.emplace(base.map.project.cards[i].id, i);
}

namespace {

// Past this many changed cards the edit is checked whole, on several threads.
constexpr std::size_t kMostEditedCards = 256;

// An edit of a base map: its cards [head, size - tail) changed, the others are the base's own.
class Edit {
public:
    Edit(const Project& project, const ValidatedBase& base) : project_(project), base_(base) {
        const auto& now = project.cards;
        const auto& was = base.map.project.cards;
        const std::size_t common = std::min(now.size(), was.size());
        // The cards compared on several threads, each place with the base's in the same place
        // from the front and, when the counts differ, from the back as well.
        const auto same_places = [&](std::size_t shift_now, std::size_t shift_was) {
            std::vector<char> same(common);
            parallel_for(common, kCardsPerThread * 4, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) same[i] = now[i + shift_now] == was[i + shift_was];
            });
            return same;
        };
        const std::vector<char> front = same_places(0, 0);
        while (head_ < common && front[head_]) ++head_;
        const std::vector<char> back =
            now.size() == was.size() ? front : same_places(now.size() - common, was.size() - common);
        while (tail_ < common - head_ && back[common - 1 - tail_]) ++tail_;
    }

    std::size_t head() const { return head_; }
    std::size_t tail() const { return tail_; }
    std::size_t changed_end() const { return project_.cards.size() - tail_; }
    std::size_t changed_count() const { return changed_end() - head_; }

    // Indexes the changed cards' ids; false when two of them share one (the map repeats an id).
    bool index_changed() {
        changed_.reserve(changed_count());
        bool unique = true;
        for (std::size_t i = head_; i < changed_end(); ++i)
            unique = changed_.emplace(project_.cards[i].id, i).second && unique;
        return unique;
    }

    // Whether some id of a base card the edit replaced is gone from the map: a card the edit kept
    // may refer to it, so every card must be checked again.
    bool removes_ids() const {
        const auto& was = base_.map.project.cards;
        for (std::size_t k = head_; k < was.size() - tail_; ++k)
            if (!changed_.contains(was[k].id)) return true;
        return false;
    }

    // The card of the map with this id, by index; ids repeated are answered by one of their cards.
    std::optional<std::size_t> find(std::string_view id) const {
        if (auto found = changed_.find(id); found != changed_.end()) return found->second;
        auto found = base_.index.find(id);
        if (found == base_.index.end()) return std::nullopt;
        const std::size_t k = found->second, was = base_.map.project.cards.size();
        if (k < head_) return k;
        if (k >= was - tail_) return k - was + project_.cards.size();
        return std::nullopt;
    }
    bool contains(std::string_view id) const { return find(id).has_value(); }

    // Whether a changed card's id is also a kept card's.
    bool repeats_kept_id() const {
        for (const auto& [id, i] : changed_)
            if (auto found = base_.index.find(id); found != base_.index.end()) {
                const std::size_t k = found->second;
                if (k < head_ || k >= base_.map.project.cards.size() - tail_) return true;
            }
        return false;
    }

    // A dependency cycle of the map. The base has none, and the kept cards depend on each other as
    // they did, so a cycle runs through a changed card: a walk from each changed card finds it.
    bool has_dependency_cycle() const {
        enum class Mark : std::uint8_t { open, done };
        std::unordered_map<std::size_t, Mark> marks;
        struct Step {
            std::size_t card;
            std::size_t next = 0;
        };
        std::vector<Step> path;
        for (std::size_t start = head_; start < changed_end(); ++start) {
            if (project_.cards[start].dependsOn.empty() || marks.contains(start)) continue;
            marks.emplace(start, Mark::open);
            path.push_back({start});
            while (!path.empty()) {
                Step& step = path.back();
                const auto& depends_on = project_.cards[step.card].dependsOn;
                if (step.next == depends_on.size()) {
                    marks[step.card] = Mark::done;
                    path.pop_back();
                    continue;
                }
                const auto target = find(depends_on[step.next++]);
                if (!target) continue;
                auto [mark, fresh] = marks.emplace(*target, Mark::open);
                if (fresh) path.push_back({*target});
                else if (mark->second == Mark::open) return true;
            }
        }
        return false;
    }

    // The map's compact text: the header's, the base's text of the kept cards at either end,
    // and the changed cards' own.
    std::string text(const std::vector<std::string>& changed_texts, std::vector<CardSpan>& spans) const {
        const std::string header = project_to_json(without_cards(project_));
        const std::size_t open = header.size() - 2;
        const ValidatedMap& was = base_.map;
        const std::size_t n = project_.cards.size(), m = was.project.cards.size();
        const std::size_t was_open = m == 0 ? was.text.size() - 2 : was.cards[0].offset;
        // The base's cards [from, to) with the commas between them.
        const auto region = [&](std::size_t from, std::size_t to) {
            if (to == from) return std::string_view();
            const std::size_t begin = was.cards[from].offset, end = was.cards[to - 1].offset + was.cards[to - 1].size;
            return std::string_view(was.text).substr(begin, end - begin);
        };
        const std::string_view kept_head = region(0, head_), kept_tail = region(m - tail_, m);

        // Where each piece goes; the kept ones are large, and are copied in slices on several
        // threads (a fresh buffer's pages are faulted in by whichever thread writes them first).
        struct Piece {
            std::size_t at;
            std::string_view bytes;
        };
        std::vector<Piece> pieces;
        std::size_t size = 0;
        const auto put = [&](std::string_view bytes) {
            constexpr std::size_t kSlice = 1u << 20;
            for (std::size_t from = 0; from < bytes.size(); from += kSlice)
                pieces.push_back({size + from, bytes.substr(from, kSlice)});
            size += bytes.size();
        };
        spans.resize(n);
        put(std::string_view(header).substr(0, open));
        for (std::size_t i = 0; i < head_; ++i) spans[i] = {was.cards[i].offset - was_open + open, was.cards[i].size};
        put(kept_head);
        for (std::size_t i = head_; i < changed_end(); ++i) {
            if (i > 0) put(",");
            spans[i] = {size, changed_texts[i - head_].size()};
            put(changed_texts[i - head_]);
        }
        if (tail_ > 0) {
            if (n > tail_) put(",");
            const std::size_t from = was.cards[m - tail_].offset;
            for (std::size_t t = 0; t < tail_; ++t) {
                const CardSpan& span = was.cards[m - tail_ + t];
                spans[n - tail_ + t] = {span.offset - from + size, span.size};
            }
            put(kept_tail);
        }
        put("]}");
        std::string out;
        out.resize_and_overwrite(size, [&](char* bytes, std::size_t total) {
            parallel_for(pieces.size(), 2, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k)
                    std::copy_n(pieces[k].bytes.data(), pieces[k].bytes.size(), bytes + pieces[k].at);
            });
            return total;
        });
        return out;
    }

private:
    const Project& project_;
    const ValidatedBase& base_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::unordered_map<std::string_view, std::size_t> changed_;
};

Result<ValidatedText> validated_whole(const Project& project) {
    ValidatedText out;
    out.text = TRY(checked_text(project, false, out.cards));
    return out;
}

}  // namespace

Result<ValidatedText> validated_edit_text(const Project& project, const ValidatedBase* base) {
    if (base == nullptr) return validated_whole(project);
    Edit edit(project, *base);
    if (edit.changed_count() > kMostEditedCards) return validated_whole(project);
    const bool unique = edit.index_changed();
    if (edit.removes_ids()) return validated_whole(project);

    // What check_cards finds, for the changed cards alone: the kept ones passed all of it in the
    // base, and still do, as no id they may refer to is gone.
    const std::size_t changed = edit.changed_count();
    std::vector<std::string> texts(changed);
    std::optional<CardViolation> first_violation;
    std::optional<Error> first_failure;
    std::vector<Links> newly_passed(changed);
    for (std::size_t k = 0; k < changed; ++k) {
        const Card& card = project.cards[edit.head() + k];
        write_card_json(card, texts[k]);
        Links links;
        if (auto known = passed_cards().find(texts[k])) {
            links = std::move(*known);
        } else {
            links = remembered_card_links(card.body);
            if (auto violation = card_violation(card)) {
                if (!first_violation) first_violation.emplace(edit.head() + k, std::move(*violation));
            } else {
                newly_passed[k] = links;
            }
        }
        if (!first_failure)
            if (auto checked = check_card(card, *links, edit); !checked) first_failure = std::move(checked.error());
    }
    TRY(check_schema(project, std::move(first_violation)));

    ValidatedText out;
    out.text = edit.text(texts, out.cards);
    out.unchanged_head = edit.head();
    out.unchanged_tail = edit.tail();
    std::vector<std::pair<std::string, Links>> passed;
    for (std::size_t k = 0; k < changed; ++k)
        if (newly_passed[k]) passed.emplace_back(std::move(texts[k]), std::move(newly_passed[k]));
    passed_cards().insert_all(std::move(passed));
    TRY(check_size(out.text.size()));

    // structure_of's checks, in its order.
    if (!unique || edit.repeats_kept_id()) return Error(std::string(kDuplicateIds));
    if (!edit.contains(project.rootCardId)) return Error(std::string(kRootCardMissing));
    if (first_failure) return std::move(*first_failure);
    if (edit.has_dependency_cycle()) return Error(std::string(kDependencyCycle));
    return out;
}

Result<void> validate_project(const Project& project) {
    TRY(validated_project_text(project));
    return {};
}

CardReplacements::CardReplacements(const Project& project, const ValidatedBase* base) {
    const std::size_t n = project.cards.size();
    sizes_.resize(n);
    places_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) places_.emplace(project.cards[i].id, i);
    const bool same_places = base != nullptr && base->map.project.cards.size() == n;
    parallel_for(n, kCardsPerThread, [&](std::size_t begin, std::size_t end) {
        std::string text;
        for (std::size_t i = begin; i < end; ++i) {
            if (same_places && base->map.project.cards[i] == project.cards[i]) {
                sizes_[i] = base->map.cards[i].size;
                continue;
            }
            text.clear();
            write_card_json(project.cards[i], text);
            sizes_[i] = text.size();
        }
    });
    // The header's text ends in "[]}", and the cards go between the brackets with a comma apart.
    size_ = project_to_json(without_cards(project)).size() + (n > 0 ? n - 1 : 0);
    for (std::size_t size : sizes_) size_ += size;
}

CardReplacements::CardReplacements(const ValidatedBase& base) : base_(&base), size_(base.map.text.size()) {}

std::optional<std::size_t> CardReplacements::place_of(std::string_view id) const {
    if (base_ != nullptr) {
        auto found = base_->index.find(id);
        if (found == base_->index.end()) return std::nullopt;
        return found->second;
    }
    auto found = places_.find(std::string(id));
    if (found == places_.end()) return std::nullopt;
    return found->second;
}

Result<void> CardReplacements::check(const Project& project, std::size_t index, const Card& card) const {
    if (index >= project.cards.size() || project.cards[index].id != card.id || project.cards.size() != count()) {
        Project copy = project;
        if (index < copy.cards.size()) copy.cards[index] = card;
        else copy.cards.push_back(card);
        return validate_project(copy);
    }
    std::string text;
    write_card_json(card, text);
    Links links;
    if (auto known = passed_cards().find(text)) {
        links = std::move(*known);
    } else {
        links = remembered_card_links(card.body);
        if (auto violation = card_violation(card))
            return check_schema(project, CardViolation{index, std::move(*violation)});
        std::vector<std::pair<std::string, Links>> passed;
        passed.emplace_back(text, links);
        passed_cards().insert_all(std::move(passed));
    }
    TRY(check_size(size_ - size_at(index) + text.size()));

    struct Ids {
        const CardReplacements& replacements;
        bool contains(std::string_view id) const { return replacements.place_of(id).has_value(); }
    };
    TRY(check_card(card, *links, Ids{*this}));

    // A cycle runs through the replaced card, the others depending on each other as they did: a
    // walk from it along the dependencies finds it when it comes back to the card.
    const auto depends_on = [&](std::size_t k) -> const std::vector<std::string>& {
        return k == index ? card.dependsOn : project.cards[k].dependsOn;
    };
    std::unordered_set<std::size_t> seen;
    std::vector<std::size_t> open{index};
    while (!open.empty()) {
        const std::size_t k = open.back();
        open.pop_back();
        for (const std::string& id : depends_on(k)) {
            const std::optional<std::size_t> found = place_of(id);
            if (!found) continue;
            if (*found == index) return Error(std::string(kDependencyCycle));
            if (seen.insert(*found).second) open.push_back(*found);
        }
    }
    return {};
}

void CardReplacements::replaced(std::size_t index, const Card& card) {
    if (base_ != nullptr) {
        // From here on the measures are this one's own, as the base's map is no longer the map.
        sizes_.resize(base_->map.cards.size());
        for (std::size_t i = 0; i < sizes_.size(); ++i) sizes_[i] = base_->map.cards[i].size;
        places_.reserve(base_->index.size());
        for (const auto& [id, place] : base_->index) places_.emplace(id, place);
        base_ = nullptr;
    }
    std::string text;
    write_card_json(card, text);
    size_ = size_ - sizes_[index] + text.size();
    sizes_[index] = text.size();
}

}  // namespace mirrowlane::model
