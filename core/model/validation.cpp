#include "core/model/validation.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/base/parallel.hpp"
#include "core/base/sha256.hpp"
#include "core/base/text_memo.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/project_schema.hpp"

namespace mirrowlane::model {
namespace {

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

Result<void> check_card(const Card& card, const std::unordered_set<std::string_view>& ids) {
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
    visit_card_references(card, [&](std::string_view id) {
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

Result<std::vector<std::string>> dependency_order(const Project& project) {
    const auto& cards = project.cards;
    std::vector<std::size_t> open(cards.size());
    std::unordered_map<std::string_view, std::vector<std::size_t>> dependents;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const auto& depends_on = cards[i].dependsOn;
        // Lists are short (48 at most in a valid map), so repeats are found by looking back.
        for (std::size_t k = 0; k < depends_on.size(); ++k) {
            if (std::find(depends_on.begin(), depends_on.begin() + static_cast<std::ptrdiff_t>(k), depends_on[k]) !=
                depends_on.begin() + static_cast<std::ptrdiff_t>(k))
                continue;
            ++open[i];
            dependents[depends_on[k]].push_back(i);
        }
    }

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
    if (order.size() != cards.size()) return Error("Зависимости содержат цикл");
    return order;
}

// Below this many cards a map is checked on the calling thread alone.
constexpr std::size_t kCardsPerThread = 64;

Result<void> check_project_schema(const Value& value) {
    if (auto violation = project_schema().first_violation(value))
        return Error("Некорректная карта (" + violation->pointer + "): " + violation->description);
    return {};
}

Result<void> check_map(const Project& project) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(project.cards.size());
    for (const Card& card : project.cards) ids.insert(card.id);
    if (ids.size() < project.cards.size()) return Error("ID карточек должны быть уникальными");
    if (!ids.contains(project.rootCardId)) return Error("Стартовая карточка отсутствует");

    // Cards are checked independently (their bodies are parsed for links), so large maps are
    // spread over threads; the first failing card in map order is the one reported.
    std::vector<std::optional<Error>> failures(project.cards.size());
    parallel_for(project.cards.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (auto checked = check_card(project.cards[i], ids); !checked) failures[i] = std::move(checked.error());
    });
    for (auto& failure : failures)
        if (failure) return std::move(*failure);
    TRY(dependency_order(project));
    return {};
}

namespace {

// Whether a card passes the schema depends on the card alone (the schema puts no rule across
// the cards), and a save changes few of them: the compact texts of cards that passed lately are
// kept, and such a card stands in the value as a small card known to pass, so the walk still
// meets every other card at its own index.
TextMemo<bool>& passed_cards() {
    static TextMemo<bool> memo(64u << 20);
    return memo;
}

const Value& passing_stand_in() {
    static const Value card = card_to_json_value(Card{.id = "c", .title = "c", .body = ""});
    return card;
}

}  // namespace

void forget_validated_cards() { passed_cards().clear(); }

Result<std::string> validated_project_text(const Project& project) {
    // The value form and the compact text are built card by card, on several threads for a
    // large map: the same members and bytes as project_to_json_value and project_to_json.
    const Project header{project.schemaVersion, project.projectId, project.title, project.rootCardId, project.topic, {}};
    Value value = project_to_json_value(header);
    auto& cards = value["cards"].get_ref<Value::array_t&>();
    cards.resize(project.cards.size());
    std::vector<std::string> card_texts(project.cards.size());
    std::vector<char> fresh(project.cards.size(), 0);
    parallel_for(project.cards.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            write_card_json(project.cards[i], card_texts[i]);
            if (passed_cards().find(card_texts[i])) {
                cards[i] = passing_stand_in();
            } else {
                cards[i] = card_to_json_value(project.cards[i]);
                fresh[i] = 1;
            }
        }
    });

    auto checked = check_project_schema(value);
    // A large tree takes as long to free as to build; spread that too.
    parallel_for(cards.size(), kCardsPerThread, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            cards[i] = Value();
            if (checked && fresh[i]) passed_cards().insert(card_texts[i], true);
        }
    });
    TRY(std::move(checked));

    // The header's text ends in "[]}": the cards go between its brackets.
    std::string text = project_to_json(header);
    std::size_t size = text.size();
    for (const std::string& card : card_texts) size += card.size() + 1;
    if (size - (card_texts.empty() ? 0 : 1) > kMapTextLimit) return Error("Карта превышает 12 МиБ");
    text.resize(text.size() - 2);
    text.reserve(size);
    for (std::size_t i = 0; i < card_texts.size(); ++i) {
        if (i > 0) text += ',';
        text += card_texts[i];
    }
    text += "]}";
    TRY(check_map(project));
    return text;
}

Result<void> validate_project(const Project& project) {
    TRY(validated_project_text(project));
    return {};
}

}  // namespace mirrowlane::model
