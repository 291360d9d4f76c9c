/*
 * Carries out the card and diagram edits and saves them. Each command opens an operation scope and
 * begins a change record, then checks that the project is visible before altering it. A failed
 * step returns its error through TRY ahead of the save that follows.
 */
#include "app/cards/card_commands.hpp"

#include "app/commands/command_support.hpp"
#include "app/layer_icons/layer_icons.hpp"
#include "core/model/hierarchy.hpp"

namespace mirrowlane::app {
namespace {

// A card without a child list takes its children from its body's links; before its body or its
// steps change, that list is written down so the card keeps the children it had.
void pin_children(const model::Project& project, model::Card& card) {
    // An empty list that was already set also counts as present and is kept.
    if (card.children) return;
    const model::CardTree tree = model::card_tree(project, false);
    model::CardDistances near = model::cards_near(tree, card.id, 1);
    std::vector<std::string> children;
    // Entry 0 is skipped because it is the starting card: for card A, a result of A, B, C pins B
    // and C.
    for (std::size_t i = 1; i < near.size(); ++i) children.push_back(std::move(near[i].first));
    card.children = std::move(children);
}

// The loaded card a command works on, as a copy.
Result<model::Card> card_of(const store::ProjectView& view, std::string_view card_id) {
    const model::Card* card = model::find_card(view.project, card_id);
    if (card == nullptr) return Error(std::string(store::kCardNotFound));
    return *card;
}

}  // namespace

Result<void> check_card_icon(model::Project& project, diagram::DiagramEdit edit) {
    // Icons of all entries are checked before anything is applied, so a bad one in the last entry
    // still leaves the project untouched.
    for (const diagram::DiagramCardEdit& card : edit.cards)
        if (card.icon && !card.icon->empty() && !is_layer_icon(*card.icon)) return Error(std::string(kUnknownCardIcon));
    return diagram::apply_diagram_edit(project, std::move(edit));
}

Result<std::string> edit_card(AppState& state, const EditCardArgs& args) {
    OperationScope scope(state.operation_lock);
    store::Change change = store::begin_change(state.store, model::OperationKind::manual, signed_in_author(state));
    TRY(check_project_visible(state, args.id));
    const store::CardEdit edit = [&](const model::Project& project, model::Card& card) -> Result<void> {
        // Must run before card.body is assigned below, while the links still reflect the old body.
        if (args.body != card.body) pin_children(project, card);
        std::optional<std::string> title = non_empty_trimmed(std::string_view(args.title));
        if (!title) return Error(std::string(diagram::kEnterCardTitle));
        card.title = std::move(*title);
        card.layerTitle = non_empty_trimmed(args.layerTitle);
        // An absent icon keeps the stored one, while a blank one clears it; layerTitle above is
        // assigned on every edit.
        if (args.layerIcon) card.layerIcon = non_empty_trimmed(args.layerIcon);
        card.body = args.body;
        card.edited = true;
        return {};
    };
    // Usually the map saved last, edited where the store keeps it.
    if (auto answer = TRY(store::edit_kept_card(state.store, args.id, args.cardId, edit, &change)))
        return std::move(*answer);
    // Reached when the store gave no answer: the same edit runs on a copy of the card, which
    // upsert_card then puts back into the project.
    store::ProjectView view = TRY(store::load_project(state.store, args.id));
    model::Card card = TRY(card_of(view, args.cardId));
    TRY(edit(view.project, card));
    model::upsert_card(view.project, std::move(card));
    TRY(store::save_project(state.store, view, &change));
    return store::project_view_to_json(view);
}

Result<store::ProjectView> set_card_sequence(AppState& state, std::string_view id, std::string_view card_id,
                                             std::vector<std::string> sequence) {
    OperationScope scope(state.operation_lock);
    store::Change change = store::begin_change(state.store, model::OperationKind::manual, signed_in_author(state));
    store::ProjectView view = TRY(load_visible_project(state, id));
    model::Card card = TRY(card_of(view, card_id));
    // An unchanged sequence returns without a save, leaving the children and the edited flag as
    // they were.
    if (sequence == card.sequence) return view;
    pin_children(view.project, card);
    card.sequence = std::move(sequence);
    card.edited = true;
    model::upsert_card(view.project, std::move(card));
    TRY(store::save_project(state.store, view, &change));
    return view;
}

Result<store::ProjectView> edit_diagram(AppState& state, std::string_view id, diagram::DiagramEdit edit) {
    OperationScope scope(state.operation_lock);
    store::Change change = store::begin_change(state.store, model::OperationKind::manual, signed_in_author(state));
    TRY(check_project_visible(state, id));
    store::ProjectView view = TRY(store::load_editable_project(state.store, id));
    // The edit works on a copy, which replaces view.project only once it has succeeded.
    model::Project project = view.project;
    TRY(check_card_icon(project, std::move(edit)));
    view.project = std::move(project);
    // Drops stale ids whose cards the edit removed, so it has to follow the replacement above:
    // with a and b stale and b deleted, only a remains.
    std::erase_if(view.stale, [&](const std::string& card) { return model::find_card(view.project, card) == nullptr; });
    TRY(store::save_project(state.store, view, &change));
    return view;
}

}  // namespace mirrowlane::app
