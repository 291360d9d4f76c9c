/*
 * Runs the map assistant's tool calls against a staged draft of the project. A call enters through
 * call_map_tool, which holds the draft's lock throughout, and run_tool decodes the arguments and
 * picks the handler. Editing tools change a copy of the project and stage it as their last step,
 * so a refused call leaves the draft as it was. Terminal tools store an outcome in the draft
 * instead, and once it is set further calls are refused.
 */
#include "app/map_assistant/executor.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <set>

#include "app/cards/card_commands.hpp"
#include "app/layer_icons/layer_icons.hpp"
#include "app/map_assistant/card_views.hpp"
#include "app/map_assistant/tool_arguments.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/diagram/diagram_edit_json.hpp"
#include "core/json/writer.hpp"
#include "core/model/digests.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/study_links.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::app {
namespace {

constexpr std::size_t kFindPage = 48;
constexpr std::size_t kMaxReadCards = 6;
constexpr std::size_t kReadBodyBudget = 24000;
constexpr std::size_t kMaxSaveCards = 12;
constexpr std::size_t kMaxCardIdBytes = 96;
// This limit and those for bodies, answers, questions, options and summaries go to bounded_text,
// which counts characters rather than bytes: 160 Cyrillic letters fit although they take 320 bytes
// in UTF-8. The card ID limit above is in bytes.
constexpr std::size_t kTitleLimit = 160;
constexpr std::size_t kBodyLimit = 12000;
constexpr std::size_t kMaxLinks = 24;
constexpr std::size_t kMaxParents = 12;
constexpr std::size_t kAnswerLimit = 16000;
constexpr std::size_t kQuestionLimit = 1200;
constexpr std::size_t kOptionLimit = 180;
constexpr std::size_t kMaxOptions = 5;
constexpr std::size_t kSummaryLimit = 4000;
// Serves both as an unlimited distance and as the ceiling for the next offset in find_cards.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// One hook for the whole process, created on first use and empty until
// set_map_tool_fault_for_tests fills it.
std::function<void(std::string_view)>& fault_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

// Where a tool is about to put its work in place.
void fault_point(std::string_view tool) {
    // Handlers call this just before they stage or finish, so a hook that throws shows that the
    // draft is still unchanged at that point.
    if (auto& hook = fault_hook()) hook(tool);
}

std::string_view trailer_label(Language language) { return model::read_more_word(language != Language::ru); }

std::string card_label(const model::Card& card) { return card.layerTitle ? *card.layerTitle : card.title; }

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

template <class T>
Result<T> arguments_as(Result<T> read) {
    // The added context lets the model tell a malformed call from a refusal by the tool itself.
    if (!read) return std::move(read).error().context(std::string(kInvalidArguments));
    return read;
}

// --- Reading tools ------------------------------------------------------------------

// Separates the fields of one card, and the cards, in the search text; a query holding either
// is matched card by card instead.
constexpr char kFieldMark = '\x1f';
constexpr char kCardMark = '\x1e';

void append_lowered(std::string& out, std::string_view text) {
    // Pure ASCII text skips the full conversion. Both paths must give the same result, since the
    // query is lowered with to_lower_full.
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        out += to_lower_full(text);
        return;
    }
    // The full lower case of ASCII text is its ASCII lower case.
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Joins the lowered fields of all cards into one string, with starts[i] the offset of card i.
// Writing | for either mark, the cards a "Home" and b "Map" give "a|home|b|map|" with starts 0 and
// 7. The marks keep an ordinary query from matching across two fields or two cards.
CardSearchText build_search_text(const model::Project& project) {
    CardSearchText search;
    search.starts.reserve(project.cards.size());
    for (const model::Card& card : project.cards) {
        search.starts.push_back(search.text.size());
        append_lowered(search.text, card.id);
        search.text.push_back(kFieldMark);
        append_lowered(search.text, card.title);
        if (card.layerTitle) {
            search.text.push_back(kFieldMark);
            append_lowered(search.text, *card.layerTitle);
        }
        search.text.push_back(kCardMark);
    }
    return search;
}

const CardSearchText& search_text(MapDraft& draft) {
    // The cached text fits only the project it was built from, because its positions are used
    // directly as indexes into draft.project.cards.
    if (!draft.search_text)
        draft.search_text = std::make_shared<const CardSearchText>(build_search_text(draft.project));
    return *draft.search_text;
}

// Which cards' lower-cased id, title or layer title contains the lower-cased query.
// The indexes, in card order, of the cards whose lower-cased id, title or layer title contains
// the lower-cased query.
std::vector<std::size_t> cards_matching(MapDraft& draft, std::string_view query) {
    const std::size_t count = draft.project.cards.size();
    std::vector<std::size_t> matched;
    // An empty query selects every card, which is how a whole map or branch is listed.
    if (query.empty()) {
        matched.resize(count);
        for (std::size_t i = 0; i < count; ++i) matched[i] = i;
        return matched;
    }
    // The joined text contains the marks itself, so such a query could match across a field
    // boundary there.
    if (query.find(kFieldMark) != std::string_view::npos || query.find(kCardMark) != std::string_view::npos) {
        for (std::size_t i = 0; i < count; ++i) {
            const model::Card& card = draft.project.cards[i];
            if (to_lower_full(card.id).find(query) != std::string::npos ||
                to_lower_full(card.title).find(query) != std::string::npos ||
                (card.layerTitle && to_lower_full(*card.layerTitle).find(query) != std::string::npos))
                matched.push_back(i);
        }
        return matched;
    }
    const CardSearchText& search = search_text(draft);
    const std::string_view text = search.text;
    // Matches come in text order, so the card that holds each is found by walking forward.
    std::size_t card = 0;
    // After a hit the search resumes at the next card's start, so a card is reported once however
    // often it matches. With "a|home|b|map|", the query "m" hits at 4, in card 0, resumes at 7 and
    // hits at 9, in card 1. With no cards the text is empty and the loop does not run.
    for (std::size_t at = text.find(query); at != std::string_view::npos;) {
        while (card + 1 < count && search.starts[card + 1] <= at) ++card;
        matched.push_back(card);
        if (card + 1 >= count) break;
        at = text.find(query, search.starts[card + 1]);
    }
    return matched;
}

Result<json::Value> find_cards(MapDraft& draft, const Find& find) {
    const model::Project& project = draft.project;
    // Trimmed and lowered to suit the search text; a missing query behaves like an empty one.
    const std::string query = to_lower_full(trim_white_space(find.query.value_or("")));
    std::optional<std::set<std::string>> branch;
    if (find.branchId) {
        TRY(require_card(project, *find.branchId));
        const auto tree = model::card_tree(project, true);
        branch.emplace();
        // Depth does not matter here, so the distances are dropped and just the ids are kept as a
        // filter.
        for (auto& [id, distance] : model::cards_near(tree, *find.branchId, kNoLimit)) branch->insert(id);
    }
    // Counts every match that passes the branch filter, on this page or not, because nextOffset
    // depends on it. With 100 matches, offset 48 returns matches 48 to 95 and nextOffset 96;
    // offset 96 returns the last four and null.
    std::uint64_t total = 0;
    json::Value page = json::Value::array();
    for (const std::size_t i : cards_matching(draft, query)) {
        const model::Card& card = project.cards[i];
        if (branch && !branch->contains(card.id)) continue;
        if (total >= find.offset && page.size() < kFindPage) page.push_back(find_cards_entry(card));
        ++total;
    }
    // Capped instead of added blindly: a huge offset would wrap round to a small number, which
    // could be below total and send the model back to an early page.
    const std::uint64_t next = find.offset > kNoLimit - kFindPage ? kNoLimit : find.offset + kFindPage;
    return json::Value{{"cards", std::move(page)},
                       {"nextOffset", next < total ? json::Value(next) : json::Value(nullptr)},
                       {"total", total}};
}

Result<json::Value> read_cards(const MapDraft& draft, const Read& read) {
    if (read.ids.empty() || read.ids.size() > kMaxReadCards) return Error("Read between one and six cards per call");
    std::optional<std::size_t> limit;
    // A single card is shown uncut. Several share the budget equally, so two get 12000 bytes each
    // and six get 4000; what a short body leaves over is not passed on to the others.
    if (read.ids.size() > 1) limit = kReadBodyBudget / read.ids.size();
    const auto tree = model::card_tree(draft.project, true);
    json::Value cards = json::Value::array();
    // One unknown id fails the whole call, and no partial list is returned.
    for (const auto& id : read.ids) cards.push_back(TRY(card_relations_view(draft.project, tree, id, limit)));
    return json::Value{{"cards", std::move(cards)}};
}

// --- Card editing tools -------------------------------------------------------------

bool is_valid_card_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxCardIdBytes) return false;
    // Spelled out as ASCII ranges so that the result does not depend on the locale and bytes above
    // 127 are refused.
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // The first character must be a letter or digit: "a.b-1" passes, ".a" does not.
    if (!alnum(id.front())) return false;
    return std::ranges::all_of(id, [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

Result<json::Value> save_cards(MapDraft& draft, const Save& save) {
    // Entries are applied to the copy in order, so a later entry sees what an earlier one did; an
    // id given twice can create a card and then edit it.
    model::Project copy = draft.project;
    if (save.cards.empty() || save.cards.size() > kMaxSaveCards)
        return Error("Save between one and twelve cards per call");
    json::Value saved = json::Value::array();
    for (const CardEdit& entry : save.cards) {
        if (!is_valid_card_id(entry.id)) return Error("Invalid card ID: " + entry.id);
        if (entry.layerIcon && !is_layer_icon(*entry.layerIcon))
            return Error("Unknown built-in icon: " + *entry.layerIcon);
        // A field missing from the entry stays empty here and leaves the stored value alone.
        std::optional<std::string> title, body;
        if (entry.title) title = TRY(bounded_text(*entry.title, kTitleLimit));
        if (entry.body) body = TRY(bounded_text(*entry.body, kBodyLimit));
        if (const model::Card* stored = model::find_card(copy, entry.id)) {
            model::Card card = *stored;
            if (title) {
                card.title = *title;
                // card_label prefers the layer title, so it has to follow a new title or the old
                // name would go on being shown. A card without one does not gain one.
                if (card.layerTitle) card.layerTitle = *title;
            }
            if (body) {
                // The tree keeps the children the old body's links gave the card.
                if (!card.children && *body != card.body) card.children = model::card_child_ids(card);
                // Replaced only after the children are written down above, since they have to come
                // from the card with its old body.
                card.body = *body;
            }
            if (entry.layerIcon) card.layerIcon = *entry.layerIcon;
            // Compared before the flag is set, so an edit that repeats the stored values does not
            // mark the card as edited.
            if (!(card == *stored)) {
                card.edited = true;
                model::upsert_card(copy, std::move(card));
            }
        } else {
            if (!title) return Error("A new card requires a title");
            if (!body) return Error("A new card requires a Markdown body");
            model::Card card;
            card.id = entry.id;
            card.title = *title;
            card.body = *body;
            card.layerIcon = entry.layerIcon;
            // An empty list, not a missing one: where the list is missing, the editing tools here
            // fill it from card_child_ids, so the new card starts explicitly without children.
            card.children = std::vector<std::string>();
            card.edited = true;
            copy.cards.push_back(std::move(card));
        }
        saved.push_back(entry.id);
    }
    fault_point("save_cards");
    // Reached only when every entry passed, so one bad card among twelve leaves the draft
    // untouched.
    stage_project(draft, std::move(copy));
    return json::Value{{"saved", std::move(saved)}};
}

bool body_links_to(const model::Card& card, std::string_view id) {
    for (const auto& link : model::card_links(card.body))
        if (link.id == id) return true;
    return false;
}

// Entries of dependency hashes that matched a changed card before the call match it after.
void refresh_dependency_hashes(model::Project& project, const std::map<std::string, std::string>& old_hashes) {
    std::map<std::string, std::string> new_hashes;
    // The new hashes are computed once per changed card, before any entry is rewritten.
    for (const auto& [id, old_hash] : old_hashes)
        if (const model::Card* card = model::find_card(project, id)) new_hashes[id] = model::card_content_hash(*card);
    // Only entries equal to the old hash move on. If a card's hash goes from A to B, an entry A
    // becomes B, while an entry C was already out of date before the call and stays so.
    for (model::Card& card : project.cards)
        for (auto& [id, hash] : card.dependencyHashes)
            if (auto old = old_hashes.find(id); old != old_hashes.end() && hash == old->second)
                if (auto fresh = new_hashes.find(id); fresh != new_hashes.end()) hash = fresh->second;
}

Result<json::Value> connect_cards(MapDraft& draft, const Links& links, Language language) {
    model::Project copy = draft.project;
    if (links.links.empty() || links.links.size() > kMaxLinks)
        return Error("Connect between one and twenty-four pairs per call");
    std::map<std::string, std::string> old_hashes;
    std::uint64_t added = 0;
    for (const Link& link : links.links) {
        if (link.fromId == link.toId) return Error("A card cannot link to itself");
        // A working copy, put back by upsert_card once the link is in. The target stays a
        // reference into the project copy, so it is used up before that call changes the cards.
        model::Card from = *TRY(require_card(copy, link.fromId));
        const model::Card& to = *TRY(require_card(copy, link.toId));
        // A pair already linked in the body is passed over without an error and is not counted in
        // "added".
        if (body_links_to(from, to.id)) continue;
        // Taken once per source, before its first change. For a card that is the source of two
        // pairs, a hash taken at the second would already include the first link, and dependency
        // entries from before the call would no longer match it.
        if (!old_hashes.contains(from.id)) old_hashes[from.id] = model::card_content_hash(from);
        // Written down before link_new_cards alters the card, so the list holds what the old body
        // gave.
        if (!from.children) from.children = model::card_child_ids(from);
        const model::NewCardLink request{to.id, card_label(to), link.mention};
        TRY(model::link_new_cards(from, std::span(&request, 1), trailer_label(language)));
        from.edited = true;
        model::upsert_card(copy, std::move(from));
        ++added;
    }
    // Runs after the last pair, so that each new hash covers all links added to its card.
    refresh_dependency_hashes(copy, old_hashes);
    fault_point("connect_cards");
    stage_project(draft, std::move(copy));
    return json::Value{{"added", added}};
}

Result<json::Value> edit_diagram(MapDraft& draft, const MapToolServer& server, const json::Value& arguments) {
    // The arguments are decoded here and not in run_tool, with the same error context as for the
    // other tools.
    diagram::DiagramEdit edit = TRY(arguments_as(diagram::read_diagram_edit(arguments)));
    model::Project copy = draft.project;
    // With a links scope set, the edit must pass this step before anything is done with it.
    if (server.links_scope) TRY(diagram::branch_relation_request(edit, *server.links_scope));
    diagram::mark_suggested_positions(edit, copy);
    // Takes over the edit, so the scope and position steps above have to come first. It is the
    // last call given the copy before staging, and its failure discards the copy.
    TRY(check_card_icon(copy, std::move(edit)));
    fault_point("edit_diagram");
    stage_project(draft, std::move(copy));
    // Read from the draft because the copy has been moved away by now.
    return json::Value{{"cardCount", draft.project.cards.size()}, {"rootCardId", draft.project.rootCardId}};
}

// --- Branch editing -----------------------------------------------------------------

Result<json::Value> set_branches(MapDraft& draft, const Branches& branches, Language language) {
    // Works in three stages on the copy: replace the lists of each parent, repair question cards
    // that lost their place, then look for cycles in the finished tree. A refusal in any stage
    // leaves the draft as it was.
    model::Project copy = draft.project;
    if (branches.parents.empty() || branches.parents.size() > kMaxParents)
        return Error("Change between one and twelve parents per call");
    {
        std::set<std::string_view> ids;
        // A second entry for the same parent would silently overwrite the first one's lists.
        for (const Parent& parent : branches.parents)
            if (!ids.insert(parent.id).second) return Error("Each parent can occur only once in the batch");
    }
    // Taken before any parent changes, so whether a child is new is judged by the original tree
    // and not by the order of the batch.
    const model::CardTree before = model::card_tree(copy, true);
    std::vector<std::pair<std::string, std::string>> new_edges;
    std::vector<std::string> updated;
    for (const Parent& entry : branches.parents) {
        model::Card parent = *TRY(require_card(copy, entry.id));
        const std::set<std::string_view> children(entry.children.begin(), entry.children.end());
        const std::set<std::string_view> steps(entry.sequence.begin(), entry.sequence.end());
        // A set is as large as its list only if nothing repeats. With children a, b, c the
        // sequence b, a passes, while a, a and b, d are refused; so is a parent that lists itself.
        const bool lists_ok =
            children.size() == entry.children.size() && steps.size() == entry.sequence.size() &&
            std::ranges::all_of(entry.sequence, [&](const auto& s) { return children.contains(s); }) &&
            !children.contains(entry.id);
        if (!lists_ok) return Error("Children and sequence must be unique, and every step must be a child");
        const auto& old_children = model::tree_value(before, entry.id);
        for (const std::string& child_id : entry.children) {
            const model::Card& child = *TRY(require_card(copy, child_id));
            // An existing child needs neither a new link nor a cycle check. Its card must still
            // exist, which the line above has checked.
            if (contains(old_children, child_id)) continue;
            if (child_id == copy.rootCardId) return Error("The project root cannot become a child");
            // A parent with a blank body stays blank, and the child is recorded in its list alone.
            if (!trim_white_space(parent.body).empty()) {
                const model::NewCardLink request{child.id, card_label(child), std::nullopt};
                TRY(model::link_new_cards(parent, std::span(&request, 1), trailer_label(language)));
            }
            new_edges.emplace_back(entry.id, child_id);
        }
        // Replaces the whole list, so a child left out of the call is dropped from this parent.
        parent.children = entry.children;
        parent.sequence = entry.sequence;
        parent.edited = true;
        model::upsert_card(copy, std::move(parent));
        updated.push_back(entry.id);
    }

    // Question cards whose card no longer lists them get a link from that card's body.
    std::set<std::string> in_sequences;
    // Collected from all cards with the new lists already in place; a question that is a step in
    // some sequence is left alone below.
    for (const model::Card& card : copy.cards) in_sequences.insert(card.sequence.begin(), card.sequence.end());
    struct Detached {
        std::string id;
        std::optional<std::string> new_parent;
    };
    // Filled first and worked through afterwards, by id, because the repair changes the very cards
    // this loop walks over.
    std::vector<Detached> detached;
    for (const model::Card& card : copy.cards) {
        if (!card.origin || in_sequences.contains(card.id) || !contains(updated, card.origin->parentId)) continue;
        const model::Card* origin_parent = model::find_card(copy, card.origin->parentId);
        if (!origin_parent || (origin_parent->children && contains(*origin_parent->children, card.id))) continue;
        std::optional<std::string> new_parent;
        // Only parents changed by this call are considered, and the first in card order wins if
        // several list the question.
        for (const model::Card& other : copy.cards)
            if (contains(updated, other.id) && other.children && contains(*other.children, card.id)) {
                new_parent = other.id;
                break;
            }
        detached.push_back({card.id, std::move(new_parent)});
    }
    for (const Detached& entry : detached) {
        // Looked up afresh for each entry: two questions may share an origin parent, and the
        // second must build on the body that already has the first one's link.
        model::Card question = *model::find_card(copy, entry.id);
        if (!question.origin) continue;
        model::Card origin_parent = *model::find_card(copy, question.origin->parentId);
        // The remembered selection is passed where connect_cards passes a link's mention, so it
        // has to be used before it is cleared below.
        const model::NewCardLink request{question.id, card_label(question), question.origin->selection};
        TRY(model::link_new_cards(origin_parent, std::span(&request, 1), trailer_label(language)));
        // The edited flag needs no setting here, since this parent is in the batch and was marked
        // in the first stage.
        model::upsert_card(copy, std::move(origin_parent));
        // If question q moves from A to B, A gets a link to q and q's origin becomes B, without a
        // selection because the selected text belonged to A. If no changed parent lists q, it
        // loses its origin altogether.
        if (entry.new_parent) {
            question.origin->parentId = *entry.new_parent;
            question.origin->selection.clear();
            question.origin->selectionOccurrence.reset();
        } else {
            question.origin.reset();
        }
        question.edited = true;
        model::upsert_card(copy, std::move(question));
    }

    // Built from the final state because moves can clash only in combination: giving B to A and A
    // to B in one batch creates a cycle that neither does alone.
    const model::CardTree after = model::card_tree(copy, true);
    // For each new edge, walks down from the child; meeting the parent again means a cycle. The
    // seen set visits shared descendants once and ends the walk even if it runs into a loop that
    // misses this parent.
    for (const auto& [parent, child] : new_edges) {
        std::set<std::string> seen{child};
        std::vector<std::string> stack{child};
        while (!stack.empty()) {
            std::string id = std::move(stack.back());
            stack.pop_back();
            if (id == parent) return Error("The new hierarchy would create a cycle: " + parent + " → " + child);
            for (const auto& next : model::tree_value(after, id))
                if (seen.insert(next).second) stack.push_back(next);
        }
    }
    fault_point("set_branches");
    stage_project(draft, std::move(copy));
    json::Value out = json::Value::array();
    for (auto& id : updated) out.push_back(std::move(id));
    return json::Value{{"updated", std::move(out)}};
}

// --- Terminal tools -----------------------------------------------------------------

struct Extras {
    std::optional<json::Value> projectIdentity;
    std::optional<std::string> chatIcon;
};

Extras terminal_extras(const json::Value& arguments) {
    Extras extras;
    // Passed on as received, without a check here.
    if (auto it = arguments.find("projectIdentity"); it != arguments.end()) extras.projectIdentity = *it;
    // An unknown or non-text icon is dropped quietly, unlike in save_cards, where an unknown icon
    // fails the call.
    if (auto it = arguments.find("chatIcon");
        it != arguments.end() && it->is_string() && is_layer_icon(it->get_ref<const std::string&>()))
        extras.chatIcon = it->get<std::string>();
    return extras;
}

json::Value finish(MapDraft& draft, std::string_view tool,
                   std::variant<AnswerOutcome, ClarifyOutcome, ChangedOutcome> kind, Extras extras) {
    // Setting the outcome closes the request to further calls, so callers finish all their checks
    // first; a refused answer can then be corrected and sent again.
    fault_point(tool);
    draft.outcome = MapOutcome{std::move(kind), std::move(extras.chatIcon), std::move(extras.projectIdentity)};
    return json::Value{{"ok", true}};
}

Result<json::Value> answer_in_chat(MapDraft& draft, const Text& text, const json::Value& arguments) {
    Extras extras = terminal_extras(arguments);
    std::string answer = TRY(bounded_text(text.text, kAnswerLimit));
    return finish(draft, "answer_in_chat", AnswerOutcome{std::move(answer)}, std::move(extras));
}

Result<json::Value> ask_user(MapDraft& draft, const Clarification& ask, const json::Value& arguments) {
    Extras extras = terminal_extras(arguments);
    std::string question = TRY(bounded_text(ask.question, kQuestionLimit));
    if (ask.options.size() > kMaxOptions) return Error("Offer at most five options");
    std::vector<std::string> options;
    options.reserve(ask.options.size());
    for (const auto& option : ask.options) options.push_back(TRY(bounded_text(option, kOptionLimit)));
    // Compared after trimming, so "Yes" and "Yes " count as the same option. An empty list of
    // options is accepted.
    if (std::set<std::string>(options.begin(), options.end()).size() != options.size())
        return Error("Options must be distinct");
    return finish(draft, "ask_user", ClarifyOutcome{std::move(question), std::move(options)}, std::move(extras));
}

Result<json::Value> finish_edit(MapDraft& draft, const Text& text, const json::Value& arguments) {
    Extras extras = terminal_extras(arguments);
    // The staged project as a whole must be valid before the edit can be finished. On failure no
    // outcome is set, so the model can go on editing and try again.
    TRY(model::validate_project(draft.project));
    std::string summary = TRY(bounded_text(text.text, kSummaryLimit));
    return finish(draft, "finish_edit", ChangedOutcome{std::move(summary)}, std::move(extras));
}

// --- Dispatch -----------------------------------------------------------------------

Result<json::Value> run_tool(MapDraft& draft, const MapToolServer& server, std::string_view name,
                             const json::Value& arguments) {
    // Arguments are decoded before a handler starts. Terminal tools also get the raw value, from
    // which terminal_extras takes the optional fields.
    if (name == "find_cards") return find_cards(draft, TRY(arguments_as(read_find(arguments))));
    if (name == "read_cards") return read_cards(draft, TRY(arguments_as(read_read(arguments))));
    if (name == "save_cards") return save_cards(draft, TRY(arguments_as(read_save(arguments))));
    if (name == "set_branches")
        return set_branches(draft, TRY(arguments_as(read_branches(arguments))), server.language);
    if (name == "connect_cards") return connect_cards(draft, TRY(arguments_as(read_links(arguments))), server.language);
    if (name == "edit_diagram") return edit_diagram(draft, server, arguments);
    if (name == "answer_in_chat")
        return answer_in_chat(draft, TRY(arguments_as(read_text_argument(arguments))), arguments);
    if (name == "ask_user") return ask_user(draft, TRY(arguments_as(read_clarification(arguments))), arguments);
    if (name == "finish_edit") return finish_edit(draft, TRY(arguments_as(read_text_argument(arguments))), arguments);
    // The folder tools read their arguments, so the model learns of a malformed call at once.
    if (name == "list_folder_files") TRY(arguments_as(read_list(arguments)));
    else if (name == "search_folder_files") TRY(arguments_as(read_search(arguments)));
    else if (name == "read_folder_file") TRY(arguments_as(read_range(arguments)));
    else if (name == "attach_folder_evidence") TRY(arguments_as(read_evidence(arguments)));
    else return Error(std::string(kUnknownMapTool));
    // Only a folder tool with readable arguments gets this far; an unknown name has already
    // returned.
    return Error(std::string(kFolderToolsUnavailable));
}

}  // namespace

Result<std::string> bounded_text(std::string_view text, std::size_t limit) {
    // Trimming comes before counting, so text of nothing but white space counts as zero and is
    // refused, and the trimmed form is what gets stored.
    const std::string_view trimmed = trim_white_space(text);
    const std::size_t n = count_scalars(trimmed);
    if (n < 1 || n > limit) return Error("Text must contain between 1 and " + std::to_string(limit) + " characters");
    return std::string(trimmed);
}

Result<json::Value> call_map_tool(const MapToolServer& server, std::string_view name,
                                  const std::optional<json::Value>& arguments) {
    // Held from the checks to the end of the tool, so two calls cannot both find the outcome unset
    // and both finish.
    std::lock_guard lock(server.draft->mutex);
    MapDraft& draft = server.draft->draft;
    // Checked before completion, so a tool out of scope gets that answer even after the request is
    // complete.
    if (!tool_in_scope(server, name, !draft.folders.empty())) return Error(std::string(kOutOfScope));
    if (draft.outcome) return Error(std::string(kRequestComplete));
    const json::Value empty = json::Value::object();
    // A call without arguments is treated as one with an empty object, so the readers decide which
    // fields they can do without.
    const json::Value& args = arguments ? *arguments : empty;
    // Every tool puts its work in place as its last step, so a failure escaping it leaves the
    // draft as it was and the lock free for the next call.
    try {
        return run_tool(draft, server, name, args);
    } catch (const std::exception& e) {
        // The exception's own text is kept as the detail; anything not derived from std::exception
        // has none to give.
        return Error(e.what()).context(std::string(kToolFailed));
    } catch (...) {
        return Error(std::string(kToolFailed));
    }
}

mcp::ToolResult map_tool_result(Result<json::Value> outcome) {
    if (!outcome) return mcp::text_result(outcome.error().joined(), true);
    // The text is written before the value is moved into structured_content, so both carry the
    // same result.
    mcp::ToolResult result = mcp::text_result(json::to_text(*outcome), false);
    result.structured_content = std::move(*outcome);
    return result;
}

void set_map_tool_fault_for_tests(std::function<void(std::string_view tool)> fault) { fault_hook() = std::move(fault); }

}  // namespace mirrowlane::app
