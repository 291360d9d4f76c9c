#include "core/model/validation.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/base/sha256.hpp"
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
    for (const std::string& id : card_references(card)) {
        if (!ids.contains(id)) {
            std::string text = "Карточка " + card.id + " ссылается на отсутствующую карточку " + id;
            return Error(std::move(text));
        }
    }
    return check_sources(card);
}

}  // namespace

bool is_safe_source_path(std::string_view path) {
    if (path.empty()) return false;
    if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

Result<std::vector<std::string>> dependency_order(const Project& project) {
    const auto& cards = project.cards;
    std::vector<std::size_t> open(cards.size());
    std::unordered_map<std::string_view, std::vector<std::size_t>> dependents;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        std::unordered_set<std::string_view> distinct(cards[i].dependsOn.begin(), cards[i].dependsOn.end());
        open[i] = distinct.size();
        // Walk dependsOn itself, not the set, so each dependents list keeps card order.
        std::unordered_set<std::string_view> added;
        for (const std::string& id : cards[i].dependsOn)
            if (added.insert(id).second) dependents[id].push_back(i);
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

Result<void> check_map(const Project& project) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(project.cards.size());
    for (const Card& card : project.cards) ids.insert(card.id);
    if (ids.size() < project.cards.size()) return Error("ID карточек должны быть уникальными");
    if (!ids.contains(project.rootCardId)) return Error("Стартовая карточка отсутствует");
    for (const Card& card : project.cards) TRY(check_card(card, ids));
    TRY(dependency_order(project));
    return {};
}

Result<void> validate_project(const Project& project) {
    if (auto violation = project_schema().first_violation(project_to_json_value(project))) {
        return Error("Некорректная карта (" + violation->pointer + "): " + violation->description);
    }
    if (project_to_json(project).size() > kMapTextLimit) return Error("Карта превышает 12 МиБ");
    return check_map(project);
}

}  // namespace mirrowlane::model
