/*
 * Parses, stages and checks the cards a model submits during a research run. Argument text becomes
 * StagedCard values, save_cards merges them by id into a list the caller owns, and
 * check_staged_cards compares that whole list with the ResearchPlan. The resulting StageSummary is
 * then turned into the JSON answer. Nothing is kept between calls, so the caller passes the list
 * and the plan each time.
 */
#include "core/research/staged_cards.hpp"

#include <array>
#include <deque>
#include <map>
#include <utility>

#include "core/json/decode.hpp"
#include "core/model/json_forms.hpp"
#include "core/prompts/prompts.hpp"

namespace mirrowlane::research {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The empty test must come first, because front() needs a character. Letters are compared as ASCII
// bytes, independent of locale, so each byte of a multibyte UTF-8 character is refused.
bool is_card_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxCardIdLength || !is_ascii_alnum(id.front())) return false;
    for (char c : id.substr(1))
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// Describes the arguments object to json::read_record. With `cards` as the only field, `read` can
// ignore the field index.
struct SaveCardsFields {
    using Record = std::vector<StagedCard>;
    static constexpr std::string_view expecting = "struct SaveCards";
    static constexpr std::string_view length_expecting = "struct SaveCards with 1 element";
    static constexpr std::array<json::Field, 1> fields = {{{"cards", true, false}}};
    static constexpr bool refuse_unknown_keys = true;
    static Result<void> read(Record& cards, std::size_t, json::TextReader& in) {
        cards = TRY(json::read_sequence(in, [](json::TextReader& r) { return read_staged_card(r); }));
        return {};
    }
    // A TextReader picks the plain overload above; another reader type lands here and gets an
    // error, since read_staged_card accepts only a TextReader.
    template <class In>
    static Result<void> read(Record&, std::size_t, In&) {
        return Error("save_cards arguments are read from their text");
    }
};

constexpr std::string_view kNoTarget = "Укажите карточку для исследования";
constexpr std::string_view kSingleNoSteps =
    "При глубине 1 используйте указанную карточку для ответа без отдельных шагов";
constexpr std::string_view kOutsideBranches = "Добавляйте карточки только в выбранные ветки исследования";

Error too_many_layers(std::string_view id) {
    std::string message = "Добавлено слишком много слоёв в ветке ";
    return Error(message.append(id));
}

Result<StageSummary> check_single(const ResearchPlan& plan, const std::vector<StagedCard>& staged) {
    if (plan.startingCardIds.empty()) return Error(std::string(kNoTarget));
    const std::string& target = plan.startingCardIds.front();
    // With nothing staged, the target itself is the one branch still to fill.
    if (staged.empty()) return StageSummary{{target}, {}, 1};
    if (staged.size() > 1) return Error(std::string(kDepthOneShape));
    const StagedCard& only = staged.front();
    // On an empty map the card is the overview, so it has the target's id and no parent; otherwise
    // it must be a child of the target. An absent parentId compares unequal to the target.
    const bool placed = plan.emptyMap ? (!only.parentId && only.card.id == target) : only.parentId == target;
    if (only.step || !placed) return Error(std::string(kSingleNoSteps));
    return StageSummary{{}, {only.card.id}, 0};
}

}  // namespace

Result<StagedCard> read_staged_card(json::TextReader& r) {
    StagedCard staged;
    // Returns true for a key it has consumed; false leaves the entry to be set aside for the card.
    auto own = [&](std::string_view key, json::TextReader& in) -> Result<bool> {
        auto text = [](json::TextReader& x) { return x.read_string(); };
        if (key == "parentId") staged.parentId = TRY(json::read_nullable(in, text));
        else if (key == "parentMention") staged.parentMention = TRY(json::read_nullable(in, text));
        else if (key == "step")
            staged.step =
                TRY(json::read_nullable(in, [](json::TextReader& x) { return x.read_integer<std::uint64_t>("u64"); }));
        else return false;
        return true;
    };
    // Staging keys and card keys may be mixed in any order, so the card's entries are held until
    // the object ends and then read together.
    std::vector<json::HeldEntry> left = TRY(json::read_object_setting_aside(r, "struct StagedCard", own));
    staged.card = TRY(model::read_card(left, r));
    return staged;
}

Result<std::vector<StagedCard>> read_save_cards(std::string_view arguments) {
    return json::read_whole_text(arguments, [](json::TextReader& r) { return json::read_record<SaveCardsFields>(r); });
}

Result<void> save_cards(std::vector<StagedCard>& staged, std::vector<StagedCard> batch, const IdSet& existing_ids,
                        bool replace_all) {
    // The set serves twice: it is smaller than the batch when an id repeats (two cards "a" give
    // one entry), and it sorts the ids, which fixes the error reported first.
    IdSet ids;
    for (const StagedCard& card : batch) ids.insert(card.card.id);
    if (ids.empty() || ids.size() < batch.size())
        return Error(std::string(prompts::prompt_section("research_distinct_ids")));
    for (const std::string& id : ids) {
        if (existing_ids.contains(id)) return Error(prompts::fill_prompt("research_fresh_id", {{"id", id}}));
        if (!is_card_id(id)) return Error("Invalid card ID: " + id);
    }
    if (replace_all) {
        staged = std::move(batch);
        return {};
    }
    // Batch ids are distinct, so no card here can overwrite another of the same batch. New cards
    // are appended in batch order.
    for (StagedCard& card : batch) {
        auto same =
            std::find_if(staged.begin(), staged.end(), [&](const StagedCard& s) { return s.card.id == card.card.id; });
        if (same != staged.end()) *same = std::move(card);
        else staged.push_back(std::move(card));
    }
    return {};
}

Result<StageSummary> check_staged_cards(const ResearchPlan& plan, const std::vector<StagedCard>& staged,
                                        const IdSet& completed_leaves) {
    if (plan.singleCard) return check_single(plan, staged);

    std::map<std::string, std::vector<std::string>, std::less<>> children;
    for (const StagedCard& card : staged)
        if (card.parentId) children[*card.parentId].push_back(card.card.id);
    // Null means no children. The pointers stay valid because the map is not changed after this
    // point.
    auto children_of = [&](std::string_view id) -> const std::vector<std::string>* {
        auto it = children.find(id);
        return it == children.end() ? nullptr : &it->second;
    };

    // Every staged card must hang below a starting branch, no deeper than the plan allows.
    std::deque<std::pair<std::string, std::uint64_t>> queue;
    for (const std::string& id : plan.startingCardIds) queue.emplace_back(id, plan.levels);
    std::size_t counted = 0;
    while (!queue.empty()) {
        // The entry is moved into its own variables because pop_front destroys the front element.
        auto [id, left] = std::move(queue.front());
        queue.pop_front();
        const auto* kids = children_of(id);
        if (!kids) continue;
        // `left` is the number of layers still allowed below this id. With one level, s starts at
        // 1 and its child a gets 0, so a child of a is refused. As it falls at each step, a parent
        // cycle below a branch also ends here.
        if (left == 0) return too_many_layers(id);
        for (const std::string& kid : *kids) queue.emplace_back(kid, left - 1);
        counted += kids->size();
    }
    IdSet ready;
    // Overview cards have no parent, so the walk above cannot count them; they are added
    // separately.
    if (plan.emptyMap)
        for (const StagedCard& card : staged)
            if (!card.parentId && std::find(plan.startingCardIds.begin(), plan.startingCardIds.end(), card.card.id) !=
                                      plan.startingCardIds.end())
                ready.insert(card.card.id);
    // Must run before layers are added to `ready`, which so far holds only overview cards. A card
    // under an unknown parent was never counted: 0 + 0 against 1 staged.
    if (counted + ready.size() != staged.size()) return Error(std::string(kOutsideBranches));
    if (plan.levels == 0) return StageSummary{{}, std::move(ready), 0};

    // Layer by layer: a branch has its layer with two children (one in a wider run's first layer).
    std::vector<std::string> level = plan.startingCardIds;
    for (std::uint64_t i = 0; i < plan.levels; ++i) {
        const std::size_t needed = i == 0 && plan.wider ? 1 : 2;
        std::vector<std::string> next, missing;
        for (const std::string& id : level) {
            const auto* kids = children_of(id);
            const std::size_t count = kids ? kids->size() : 0;
            if (count >= needed) {
                for (const std::string& kid : *kids) {
                    ready.insert(kid);
                    next.push_back(kid);
                }
            } else if (count > 0 || !completed_leaves.contains(id)) {
                missing.push_back(id);
            }
        }
        if (!missing.empty()) {
            // Children found in this round also wait for their own layer, unless this is the last
            // one. With two levels, s having a and b and t having none, `missing` is t and the
            // total is 1 + 2 = 3. It is computed before `missing` is moved away.
            const std::uint64_t pending = missing.size() + (i + 1 < plan.levels ? next.size() : 0);
            return StageSummary{std::move(missing), std::move(ready), pending};
        }
        // Excused leaves add nothing here, so their branches end while the others go on.
        level = std::move(next);
    }
    return StageSummary{{}, std::move(ready), 0};
}

json::Value save_cards_output(std::size_t staged_cards, const StageSummary& summary) {
    json::Value next = json::Value::array();
    // Only the list is cut: 31 open branches show 30 ids, while pendingBranches still says 31.
    for (std::size_t i = 0; i < summary.nextParents.size() && i < kNextParentsShown; ++i)
        next.push_back(summary.nextParents[i]);
    json::Value out = json::Value::object();
    out["stagedCards"] = static_cast<std::uint64_t>(staged_cards);
    out["readyCards"] = static_cast<std::uint64_t>(summary.ready.size());
    out["nextParents"] = std::move(next);
    out["pendingBranches"] = summary.pendingBranches;
    return out;
}

}  // namespace mirrowlane::research
