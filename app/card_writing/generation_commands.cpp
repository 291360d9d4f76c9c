/*
 * Answers questions with new cards, rewrites a branch of cards in batches, brings a project's
 * cards up to date with their source files, and turns selected cards into one document. The three
 * operations that change a project take the operation lock, begin a change, load an editable view,
 * alter it in memory and save it near the end, so an error on the way returns before the save.
 * Model text is parsed and checked before it enters the map. In a refresh a failing card is
 * recorded and the run goes on; elsewhere the first failure ends the operation.
 */
#include "app/card_writing/generation_commands.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "app/card_writing/card_request.hpp"
#include "app/commands/command_support.hpp"
#include "app/generation/preview.hpp"
#include "app/layer_icons/layer_icons.hpp"
#include "app/research/progress.hpp"
#include "app/research/records.hpp"
#include "core/base/parallel.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/base/worker_pool.hpp"
#include "core/json/decode.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/model/digests.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/validation.hpp"
#include "core/prompts/prompts.hpp"
#include "core/research/records.hpp"
#include "core/store/folders.hpp"
#include "core/store/prompts.hpp"
#include "core/store/store.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::app {

namespace {

// Counted in Unicode scalars, not bytes: 1,200 Cyrillic letters pass although they take 2,400
// bytes in UTF-8.
constexpr std::size_t kSelectionLimit = 1200;

using research::kShortenQuestion;
constexpr std::string_view kEnterQuestion = "Введите вопрос";
constexpr std::string_view kStandaloneAnswer = "Ответ на отдельный вопрос должен быть самостоятельным";

// Called once the operation lock is held and before the project is loaded. The caller passes the
// change by address to the save, so it must live until then.
store::Change begin_assistant_change(AppState& state) {
    return store::begin_change(state.store, model::OperationKind::assistant, signed_in_author(state));
}

// The question text is left out on purpose: a card made from a typed question stores a general
// phrase in its origin, so comparing texts would not find it again.
bool same_occurrence(const model::Question& a, const model::Question& b) {
    return a.parentId == b.parentId && a.selection == b.selection && a.selectionOccurrence == b.selectionOccurrence;
}

bool has_card_link(std::string_view body) { return !model::card_links(body).empty(); }

}  // namespace

// The project is already JSON text and is joined in as it is; the card id is a raw string and has
// to be escaped.
std::string answer_reply_json(const AnswerReply& reply) {
    std::string out = "{\"project\":" + store::project_view_to_json(reply.project) + ",\"cardId\":";
    json::append_string(out, reply.cardId);
    out += '}';
    return out;
}

// Puts the child right after its parent in the first sequence that lists the parent, or at the
// front of the parent's own sequence when none does. With parent p, the sequence [a, p, b] becomes
// [a, p, child, b]. Returns false, with the map untouched, when the child already stands in a
// sequence or the parent is not found; callers can use that to skip a save.
bool attach_answer_card(model::Project& project, std::string_view parent_id, std::string_view child_id) {
    // This search covers the whole map before anything changes, so a repeated call adds no second
    // entry.
    for (const model::Card& card : project.cards)
        if (std::ranges::find(card.sequence, child_id) != card.sequence.end()) return false;
    model::Card* target = nullptr;
    std::size_t at = 0;
    for (model::Card& card : project.cards) {
        auto found = std::ranges::find(card.sequence, parent_id);
        if (found == card.sequence.end()) continue;
        target = &card;
        // One past the parent, which may be the end of the sequence; the insertion below accepts
        // that position.
        at = static_cast<std::size_t>(found - card.sequence.begin()) + 1;
        break;
    }
    // No sequence lists the parent, so it becomes the target itself and `at` stays 0.
    if (!target) target = model::find_card(project, parent_id);
    if (!target) return false;
    // The child joins the card whose sequence receives it, which may be the card that holds the
    // parent rather than the parent. The list is completed before it is written back, so a child
    // already in it is not doubled.
    std::vector<std::string> children = model::card_child_ids(*target);
    if (std::ranges::find(children, child_id) == children.end()) children.emplace_back(child_id);
    target->children = std::move(children);
    target->sequence.insert(target->sequence.begin() + static_cast<std::ptrdiff_t>(at), std::string(child_id));
    return true;
}

// Without a card id the question opens a new topic; with one it is about that card or a selected
// passage of it. A question that was answered before gives back its existing card without a model
// call. Otherwise the card is written, checked, put in the map and saved.
Result<AnswerReply> answer_question(AppState& state, AskArgs args, platform::Channel preview) {
    OperationScope scope(state.operation_lock);
    store::Change change = begin_assistant_change(state);
    store::ProjectView view = TRY(store::load_editable_project(state.store, args.id));

    const std::optional<std::string> typed = TRY(research::check_message_length(std::move(args.question)));
    const std::string selection(trim_white_space(args.selection));
    if (count_scalars(selection) > kSelectionLimit) return Error(std::string(kShortenQuestion));
    // This check and the next one leave a new topic with a typed question and no selection, and an
    // untyped request with both a card and a selection. The branches below rely on that.
    if (!typed && selection.empty()) return Error(std::string(kEnterQuestion));
    if (!args.cardId && !selection.empty()) return Error(std::string(model::kCardNotFound));
    const bool english = args.language == Language::en;
    const bool new_topic = !args.cardId;

    // An occurrence of 0, or one without a selection, is stored as absent, so that same_occurrence
    // treats those requests alike. Without a typed question, the text asks for the selection to be
    // explained in the card's context.
    model::Question question{
        .parentId = args.cardId.value_or(""),
        .selection = selection,
        .selectionOccurrence = args.selectionOccurrence && *args.selectionOccurrence > 0 && !selection.empty()
                                   ? args.selectionOccurrence
                                   : std::nullopt,
        .question = typed ? *typed
                          : (english ? "Explain “" + selection + "” in the context of this card."
                                     : "Объясни «" + selection + "» в контексте этой карточки."),
    };
    // True for a question about the card as a whole. Such a question has been typed, since an
    // untyped request needs a selection, and its answer takes a place in the reading sequence.
    const bool whole_card = args.cardId && selection.empty();

    std::string card_id;
    if (typed) {
        // The stored question text finds candidates, and the loaded map decides: a new topic
        // matches a card without an origin, a question about a card needs the same parent,
        // selection and occurrence. Ids that are no longer in the map are passed over.
        for (const std::string& id : TRY(store::question_cards(state.store, args.id, *typed))) {
            const model::Card* found = model::find_card(view.project, id);
            if (!found) continue;
            const bool matches =
                new_topic ? !found->origin : found->origin && same_occurrence(*found->origin, question);
            if (!matches) continue;
            // The existing answer may have lost its place in a sequence. The project is saved only
            // when attaching it changed something.
            if (whole_card && attach_answer_card(view.project, *args.cardId, id))
                TRY(store::save_project(state.store, view, &change));
            return AnswerReply{std::move(view), id};
        }
        // A typed question that matched no card gets a random id, so the same words asked about
        // another card or passage cannot collide with this one.
        card_id = "answer-" + new_uuid_v4();
    } else {
        // An untyped request takes its id from the digest of the question record, cut to 24
        // characters. Asking again for the same record leads to the same id, and the lookup below
        // returns that card.
        card_id = "answer-" + model::content_digest(question).substr(0, 24);
        if (model::find_card(view.project, card_id)) return AnswerReply{std::move(view), card_id};
    }

    // Stays empty for a new topic, which is written without related cards or sources.
    CardContext context;
    if (!new_topic) {
        const model::Card* asked = model::find_card(view.project, *args.cardId);
        if (!asked) return Error(std::string(model::kCardNotFound));
        sources::SourceFiles folders = store::source_folders(view);
        context = TRY(gather_card_context(view.project, *asked, nullptr, folders));
        // Makes room for the asked card at the front within the limit of eight: of eight gathered
        // cards the first seven stay, and the insertion brings the count back to eight.
        if (context.cards.size() > kContextCards - 1) context.cards.resize(kContextCards - 1);
        context.cards.insert(context.cards.begin(), *asked);
    }

    // The card as it stands before the model fills it in. A new topic gets neither a dependency
    // nor an origin, and the missing origin is what the search above recognises it by.
    model::Card card;
    card.id = card_id;
    card.layerIcon = "explanation";
    card.children = std::vector<std::string>();
    if (!new_topic) {
        card.layerTitle = std::string(english ? model::kExplanationLayerEn : model::kExplanationLayerRu);
        card.dependsOn = {*args.cardId};
        // The origin of a typed question keeps a general phrase; the typed text is saved beside
        // the card as its prompt. An untyped question is stored in full.
        model::Question stored = question;
        if (typed) stored.question = english ? "Question about the card" : "Вопрос по карточке";
        card.origin = std::move(stored);
    }

    PreviewSink sink(std::move(preview), "body");
    // The model is given `question` with the full typed text, not the shortened copy in the card's
    // origin. The `false` selects answer mode rather than a rewrite.
    model::Card written =
        TRY(generate_single_card(state, std::move(card), &sink, view.project, context, question, false, args.language));
    // A new topic has to stand on its own, so links to other cards are refused. The check comes
    // before the card enters the map, and a refused answer is not saved.
    if (new_topic && has_card_link(written.body)) return Error(std::string(kStandaloneAnswer));

    model::upsert_card(view.project, std::move(written));
    // The result is ignored because the save follows in either case.
    if (whole_card) attach_answer_card(view.project, *args.cardId, card_id);
    // Card and typed text go into one save. The stored text is what lets the same question find
    // this card next time.
    if (typed)
        TRY(store::save_project_with_prompt(state.store, view, {card_id, store::CardPromptKind::question, *typed},
                                            &change));
    else TRY(store::save_project(state.store, view, &change));
    return AnswerReply{std::move(view), card_id};
}

// ---- branch regeneration ----

namespace {

// The cuts here count Unicode scalars, while the request budget counts bytes of JSON, so a cut
// alone does not settle whether a context fits.
constexpr std::size_t kRevisionBodyCut = 1400;
constexpr std::size_t kLinkedFromLimit = 6;
constexpr std::size_t kLinkedFromBodyCut = 280;
constexpr std::size_t kRevisionCodeCut = 650;
// Counts the frame of an empty batch; the contexts and their commas are added to it while batches
// are filled.
constexpr std::size_t kBatchFrame = 12;  // {"cards":[]}
constexpr std::size_t kBatchCards = 8;

constexpr std::string_view kCardContextTooLarge = "Контекст карточки превышает лимит";
constexpr std::string_view kBadBranchAnswer = "Модель вернула некорректный ответ для ветки";
constexpr std::string_view kOtherCards = "Модель вернула другой набор карточек";

// The bytes the text takes inside a request, with quotes and escapes: the three characters a"b
// take six.
std::size_t string_length(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out.size();
}

// Tells the JSON reader how to fill a Revision. Unknown keys are refused, so an answer with
// additional fields fails instead of being taken in part.
struct RevisionFields {
    using Record = Revision;
    static constexpr std::string_view expecting = "struct Revision";
    static constexpr std::string_view length_expecting = "struct Revision with 4 elements";
    static constexpr bool refuse_unknown_keys = true;
    static constexpr std::array<json::Field, 4> fields = {
        {{"id", true, false}, {"title", true, false}, {"body", true, false}, {"layerIcon", true, false}}};
    template <class In>
    static Result<void> read(Revision& r, std::size_t field, In& in) {
        // Indexed by the field's position in `fields`, so both lists must keep the same order:
        // position 1 is the title in each.
        std::string* targets[] = {&r.id, &r.title, &r.body, &r.layerIcon};
        *targets[field] = TRY(json::read_text(in));
        return {};
    }
};

struct Revisions {
    std::vector<Revision> cards;
};

struct RevisionsFields {
    using Record = Revisions;
    static constexpr std::string_view expecting = "struct Revisions";
    static constexpr std::string_view length_expecting = "struct Revisions with 1 element";
    static constexpr bool refuse_unknown_keys = true;
    static constexpr std::array<json::Field, 1> fields = {{{"cards", true, false}}};
    // The index is ignored because the record has one field; a second field would need a choice
    // here as in RevisionFields.
    template <class In>
    static Result<void> read(Revisions& r, std::size_t, In& in) {
        r.cards = TRY(json::read_sequence(in, [](auto& x) { return json::read_record<RevisionFields>(x); }));
        return {};
    }
};

// One whole Revisions text, white space after it allowed.
Result<std::vector<Revision>> read_revisions(std::string_view text) {
    auto read =
        TRY(json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<RevisionsFields>(r); }));
    return std::move(read.cards);
}

struct Generated {
    std::string content;
};

// Reads the document answer as strictly as the branch answer, with one text field and no other
// keys.
struct GeneratedFields {
    using Record = Generated;
    static constexpr std::string_view expecting = "struct Generated";
    static constexpr std::string_view length_expecting = "struct Generated with 1 element";
    static constexpr bool refuse_unknown_keys = true;
    static constexpr std::array<json::Field, 1> fields = {{{"content", true, false}}};
    template <class In>
    static Result<void> read(Generated& g, std::size_t, In& in) {
        g.content = TRY(json::read_text(in));
        return {};
    }
};

}  // namespace

// The shape the model is told to answer in. It must agree with RevisionFields: a key added to one
// and not the other would make the reader refuse answers that follow the schema. The icon is
// limited to the catalog's names.
std::string revision_output_schema() {
    json::Value item = {{"type", "object"},
                        {"additionalProperties", false},
                        {"required", {"id", "title", "body", "layerIcon"}},
                        {"properties",
                         {{"id", {{"type", "string"}}},
                          {"title", {{"type", "string"}}},
                          {"body", {{"type", "string"}}},
                          {"layerIcon", layer_icon_schema()}}}};
    json::Value schema = {{"type", "object"},
                          {"additionalProperties", false},
                          {"required", {"cards"}},
                          {"properties", {{"cards", {{"type", "array"}, {"items", std::move(item)}}}}}};
    return compact(schema);
}

// Builds one card's entry for a branch request, together with the sources to store once the card
// is rewritten. Sources start in their stored form and take their refreshed form only while their
// excerpt is in the request. A source that cannot be read again fails the whole context.
Result<RevisionContext> revision_card_context(const model::Card& card, const std::vector<const model::Card*>& incoming,
                                              const std::optional<std::string>& note, sources::SourceFiles& folders,
                                              bool deep_research) {
    RevisionContext out;
    out.sources = card.sources;
    std::vector<sources::SourceRefresh> records;
    records.reserve(card.sources.size());
    for (const model::Source& source : card.sources) records.push_back(TRY(sources::refresh_source(folders, source)));

    // Positions are sorted instead of records, so `records` and `out.sources` keep the card's
    // order. With three sources of which the last changed, the order is 2, 0, 1.
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_partition(order, [&](std::size_t i) { return records[i].changed; });
    // Changed sources come first in `order`, so they are the last to lose their place to this
    // limit.
    const std::size_t limit = deep_research ? 6 : 3;
    json::Value entries = json::Value::array();
    std::vector<std::size_t> shown;  // the records behind the entries
    for (std::size_t i : order) {
        if (entries.size() >= limit) break;
        const sources::SourceRefresh& record = records[i];
        // A source without text is passed over before it is counted, so it takes no place from one
        // that can be shown.
        if (!record.text) continue;
        out.sources[i] = record.source;
        // Keeps step with `entries`: the source behind entry k is shown[k]. The restoring loop at
        // the end depends on it.
        shown.push_back(i);
        const std::optional<std::uint64_t>& start = record.source.startLine;
        entries.push_back({{"code", std::string(cut_scalars(*record.text, kRevisionCodeCut))},
                           {"path", record.source.path},
                           {"startLine", start ? json::Value(*start) : json::Value(nullptr)}});
    }

    // Taken from the full body, so the model is told of links that stand beyond the cut as well.
    json::Value links = json::Value::array();
    for (const std::string& id : card_link_set(card.body)) links.push_back(id);
    json::Value linked = json::Value::array();
    // The first six referring cards, in the order the caller gathered them, each with a short
    // piece of its body.
    for (std::size_t i = 0; i < incoming.size() && i < kLinkedFromLimit; ++i)
        linked.push_back(
            {{"title", incoming[i]->title}, {"body", std::string(cut_scalars(incoming[i]->body, kLinkedFromBodyCut))}});

    // The body starts out cut and may be widened below. The card's regeneration prompt goes before
    // its editorial note, and null stands for neither. An icon outside the catalog is sent as
    // null, since the answer schema would not accept it back.
    json::Value object = {
        {"id", card.id},
        {"title", card.title},
        {"body", std::string(cut_scalars(card.body, kRevisionBodyCut))},
        {"layer", card.layerTitle ? json::Value(*card.layerTitle) : json::Value(nullptr)},
        {"revisionNote", note                 ? json::Value(*note)
                         : card.editorialNote ? json::Value(*card.editorialNote)
                                              : json::Value(nullptr)},
        {"layerIcon",
         card.layerIcon && is_layer_icon(*card.layerIcon) ? json::Value(*card.layerIcon) : json::Value(nullptr)},
        {"keepLinks", std::move(links)},
        {"linkedFrom", std::move(linked)},
        {"sources", std::move(entries)},
    };
    // Works out the size with the whole body by swapping string lengths, with 16 bytes to spare. A
    // context of 5,000 bytes with a cut body of 1,402 and a whole one of 9,002 comes to 5,000 -
    // 1,402 + 9,002 + 16 = 12,616, so the whole body goes in.
    const std::size_t total = compact(object).size();
    const std::size_t cut = string_length(object["body"].get_ref<const std::string&>());
    const std::size_t whole = string_length(card.body);
    if (total - cut + whole + 16 <= kCardRequestBudget) object["body"] = card.body;

    // A context that would not fit one request sheds its last excerpts, then its last referring
    // cards, then more of its body, before the card is refused; the notes are kept whole.
    constexpr std::size_t kFits = kCardRequestBudget - kBatchFrame - 1;
    // Measured again after each removal. The limit is 32,768 - 12 - 1 = 32,755 bytes, leaving room
    // for the batch frame and a comma, so a context that fits here also passes the caller's check.
    auto size = [&] { return compact(object).size(); };
    while (size() > kFits && !object["sources"].empty()) object["sources"].erase(object["sources"].size() - 1);
    while (size() > kFits && !object["linkedFrom"].empty()) object["linkedFrom"].erase(object["linkedFrom"].size() - 1);
    // Halves the count until the context fits, say 1,400, 700, 350. At 0 the body is empty and the
    // loop ends; if the context is still too large, the caller refuses it.
    std::size_t body_chars = count_scalars(object["body"].get_ref<const std::string&>());
    while (size() > kFits && body_chars > 0) {
        body_chars /= 2;
        object["body"] = std::string(cut_scalars(card.body, body_chars));
    }
    // Sources no longer shown keep their stored form.
    for (std::size_t i = object["sources"].size(); i < shown.size(); ++i)
        out.sources[shown[i]] = card.sources[shown[i]];
    out.context = std::move(object);
    return out;
}

// Rewrites the asked card and the cards near it, up to the given depth. The contexts are prepared
// first, then packed into batches and sent one after another. The map changes only after the last
// batch has passed its checks, so one bad answer leaves the whole branch as it was.
Result<store::ProjectView> regenerate_branch(AppState& state, RegenerateArgs args, platform::Channel channel) {
    OperationScope scope(state.operation_lock);
    store::Change change = begin_assistant_change(state);
    store::ProjectView view = TRY(store::load_editable_project(state.store, args.id));
    const std::optional<std::string> note = TRY(research::check_message_length(std::move(args.note)));
    research::ProgressReporter progress(std::move(channel), 0, 100);
    if (!model::find_card(view.project, args.cardId)) return Error(std::string(model::kCardNotFound));

    // `branch` keeps the order in which cards_near returns the cards, which decides the batches;
    // the set beside it is for lookups.
    const model::CardTree tree = model::card_tree(view.project, true);
    std::vector<std::string> branch;
    for (auto& [id, distance] : model::cards_near(tree, args.cardId, args.depth)) branch.push_back(id);
    const std::set<std::string, std::less<>> in_branch(branch.begin(), branch.end());
    research::send_progress(progress, 6, "Собираем исходники и связанные карточки");

    // For each card of the branch, the cards that refer to it, including ones outside the branch.
    // A card's references to itself are left out, and several references to the same card count
    // once. The pointers lead into the loaded map, which must not change while contexts are built.
    std::map<std::string, std::vector<const model::Card*>, std::less<>> incoming;
    for (const model::Card& card : view.project.cards) {
        std::set<std::string> seen;
        for (const std::string& id : model::card_references(card))
            if (id != card.id && in_branch.contains(id) && seen.insert(id).second) incoming[id].push_back(&card);
    }

    sources::SourceFiles folders = store::source_folders(view);
    // Starts with one empty batch, so that the loop can add the first card without a special case.
    std::vector<std::vector<json::Value>> batches(1);
    std::map<std::string, std::vector<model::Source>, std::less<>> stored_sources;
    std::size_t running = kBatchFrame;
    for (std::size_t counter = 0; counter < branch.size(); ++counter) {
        const model::Card& card = *model::find_card(view.project, branch[counter]);
        // The prompt stored for this card by earlier runs. The note given now is separate: it goes
        // with each batch as branchRevisionNote and is saved at the end.
        const std::optional<std::string> card_note = TRY(regeneration_note(state, view.project, card));
        auto found = incoming.find(card.id);
        RevisionContext context =
            TRY(revision_card_context(card, found == incoming.end() ? std::vector<const model::Card*>() : found->second,
                                      card_note, folders, args.deepResearch));
        // One byte more for the comma between contexts.
        const std::size_t length = compact(context.context).size() + 1;
        // Even after shedding, the context does not fit a request of its own. Refusing it here
        // also means that opening a new batch is enough to place a card.
        if (kBatchFrame + length > kCardRequestBudget) return Error(std::string(kCardContextTooLarge));
        // The first card travels alone; after it a batch closes when it holds eight cards or the
        // next would pass the budget. Ten small cards make batches of 1, 8 and 1.
        if (counter == 1 || running + length > kCardRequestBudget || batches.back().size() >= kBatchCards) {
            batches.emplace_back();
            running = kBatchFrame;
        }
        batches.back().push_back(std::move(context.context));
        running += length;
        // Kept aside until the card's new text has been accepted.
        stored_sources[card.id] = std::move(context.sources);
    }

    const std::string schema = revision_output_schema();
    const std::string instructions =
        prompts::fill_prompt("branch_revision",
                             {{"card_reference_writing", prompts::prompt_section("card_reference_writing")},
                              {"guidance", args.deepResearch ? prompts::prompt_section("branch_revision_deep") : ""}});
    std::vector<model::Card> revised;
    const std::size_t n = branch.size();
    for (std::size_t k = 0; k < batches.size(); ++k) {
        // Runs from 18 towards 90 by the share of cards already rewritten: with 1 of 10 done it is
        // 18 + 72 / 10 = 25 in whole numbers.
        const auto percent = static_cast<std::uint8_t>(18 + 72 * revised.size() / n);
        const std::string message =
            n == 1 ? std::string("Модель перегенерирует карточку")
                   : "Модель перегенерирует пакет " + std::to_string(k + 1) + " из " + std::to_string(batches.size());
        research::send_progress(progress, percent, message);

        // The branch note is repeated in each batch, because the requests are separate and the
        // model would not see it otherwise.
        json::Value batch = {{"branchRevisionNote", note ? json::Value(*note) : json::Value(nullptr)},
                             {"cards", batches[k]}};
        ModelCall call{.schema_name = "fernhold_branch_revision",
                       .schema = schema,
                       .instructions = instructions,
                       .input = compact(batch),
                       .max_output_tokens = kCardOutputTokens};
        if (args.deepResearch) call.effort = "high";
        const std::string text = TRY(run_model_call(state, call));
        auto answer = read_revisions(text);
        if (!answer) return std::move(answer).error().context(std::string(kBadBranchAnswer));

        // The answer must cover exactly the cards that were sent, in whatever order. Repeats are
        // tracked apart because a set hides them: a, a, b gives the same set as a, b.
        std::set<std::string> expected, got;
        for (const json::Value& context : batches[k]) expected.insert(context["id"].get<std::string>());
        bool repeated = false;
        // The insertion stands before the `||`, so it runs for later revisions even after a repeat
        // has been found.
        for (const Revision& revision : *answer) repeated = !got.insert(revision.id).second || repeated;
        if (repeated || got != expected) return Error(std::string(kOtherCards));

        for (Revision& revision : *answer) {
            // The lookup cannot miss, since the ids were just matched with those sent. Work goes
            // on in a copy, which leaves the map unchanged while batches may still fail.
            model::Card copy = *model::find_card(view.project, revision.id);
            TRY(validate_generated_card(view.project, copy, std::move(revision), args.language));
            // Looked up by the copy's id, because the revision has been moved away. The list holds
            // refreshed sources for what the model was shown and stored ones for the rest.
            copy.sources = stored_sources[copy.id];
            copy.edited = true;
            revised.push_back(std::move(copy));
        }
        research::set_progress_counts(progress, revised.size(), 0);
    }

    research::send_progress(progress, 95, "Сохраняем новые версии карточек");
    // The stale mark is cleared first, while the card still holds its id; the next line moves it
    // away.
    for (model::Card& card : revised) {
        view.stale.erase(card.id);
        model::upsert_card(view.project, std::move(card));
    }
    // Taken after all rewritten cards are in the map, so a branch card that depends on another one
    // records the digest of its new version.
    std::map<std::string, std::string, std::less<>> digests;
    for (const model::Card& card : view.project.cards) digests.emplace(card.id, model::card_content_hash(card));
    for (model::Card& card : view.project.cards) {
        // Cards outside the branch keep their old digests. If one of them depends on a rewritten
        // card, refresh_action sees the difference at the next refresh.
        if (!in_branch.contains(card.id)) continue;
        // Cleared first, so digests of former dependencies go away. A dependency without a card
        // gets no entry, which refresh_action counts as unchanged.
        card.dependencyHashes.clear();
        for (const std::string& id : card.dependsOn)
            if (auto found = digests.find(id); found != digests.end()) card.dependencyHashes.emplace(id, found->second);
    }
    // The note is saved once, under the card the user asked for, even when the branch holds more
    // cards.
    if (note)
        TRY(store::save_project_with_prompt(state.store, view,
                                            {args.cardId, store::CardPromptKind::regeneration, *note}, &change));
    else TRY(store::save_project(state.store, view, &change));
    research::send_progress(progress, 100, "Перегенерация завершена");
    return view;
}

// ---- source refresh ----

std::string refresh_reply_json(const RefreshReply& reply) {
    std::string out = "{\"project\":" + store::project_view_to_json(reply.project);
    out += ",\"updated\":" + std::to_string(reply.updated);
    out += ",\"relocated\":" + std::to_string(reply.relocated);
    out += ",\"checked\":" + std::to_string(reply.checked);
    out += ",\"errors\":[";
    // The comma goes before each entry but the first, so an empty list comes out as [].
    for (std::size_t i = 0; i < reply.errors.size(); ++i) {
        if (i > 0) out += ',';
        json::append_string(out, reply.errors[i]);
    }
    out += "]}";
    return out;
}

namespace {

// The refreshed sources come first in the card's order, then what the model's version newly cites.
// The first source at a place wins, so a refreshed record is preferred to a generated one with the
// same path and lines.
std::vector<model::Source> merged_card_sources(const std::vector<sources::SourceRefresh>& records,
                                               const std::vector<model::Source>& generated,
                                               const std::vector<model::Source>& old) {
    std::vector<model::Source> out;
    std::set<SourcePlace> places;
    auto keep = [&](const model::Source& source) {
        if (places.insert(source_place(source)).second) out.push_back(source);
    };
    for (const sources::SourceRefresh& record : records) keep(record.source);
    for (const model::Source& source : generated)
        if (std::ranges::find(old, source) == old.end()) keep(source);
    return out;
}

}  // namespace

// Chooses what to do with a card from its refreshed sources and its dependencies. It relies on
// dependencies having been handled earlier in the run, so that `changed_text` and `stale` already
// speak for them. Empty records mean that no source gives a reason to act.
RefreshAction refresh_action(const model::Card& card, std::span<const sources::SourceRefresh> records,
                             const std::set<std::string, std::less<>>& changed_text, const std::set<std::string>& stale,
                             const std::function<const model::Card*(std::string_view)>& card_of) {
    bool rewrite = std::ranges::any_of(records, [](const auto& record) { return record.changed; });
    bool dependency_stale = false;
    // The loop goes through to the end even when a rewrite is already certain, because a later
    // dependency may still be stale and that changes the outcome.
    for (const std::string& dependency : card.dependsOn) {
        if (stale.contains(dependency)) dependency_stale = true;
        if (changed_text.contains(dependency) || stale.contains(dependency)) rewrite = true;
        // An id without a card, or without a recorded digest, counts as unchanged.
        const model::Card* other = card_of(dependency);
        auto digest = card.dependencyHashes.find(dependency);
        if (other && digest != card.dependencyHashes.end() && digest->second != model::card_content_hash(*other))
            rewrite = true;
    }
    // Nothing calls for new text. If a record is intact, the refreshed sources are worth storing;
    // without records the card is kept as it is.
    if (!rewrite)
        return std::ranges::any_of(records, [](const auto& record) { return record.intact; }) ? RefreshAction::relocate
                                                                                              : RefreshAction::keep;
    // A stale dependency outweighs the other reasons, so the card is not written from an
    // explanation that is itself out of date. It becomes stale too, and the mark passes on to the
    // cards that depend on it.
    return dependency_stale ? RefreshAction::mark_stale : RefreshAction::rewrite;
}

namespace {

using CardPrompts = std::map<std::string, std::string, std::less<>>;
using CardPlaces = std::unordered_map<std::string_view, std::size_t>;

// Card ids keep their places during a refresh: rewritten cards replace themselves.
CardPlaces card_places(const model::Project& project) {
    CardPlaces places;
    places.reserve(project.cards.size());
    for (std::size_t i = 0; i < project.cards.size(); ++i) places.emplace(project.cards[i].id, i);
    return places;
}

// Whether any file each card cites has changed, in the run's order. Most sources cite a file
// whose digest has not changed, which settles them: a card's sources are read in full only when
// one of its files changed or it is to be rewritten. The files are read first, several at once.
std::vector<Result<bool>> source_differences(sources::SourceFiles& folders, const model::Project& project,
                                             const std::vector<std::size_t>& order) {
    {
        std::vector<const model::Source*> cited;
        for (const model::Card& card : project.cards)
            for (const model::Source& source : card.sources) cited.push_back(&source);
        sources::read_ahead(folders, cited);
    }
    // One result for each entry of `order`, at the same position, which is how the run's loop
    // picks them up.
    std::vector<Result<bool>> differences;
    differences.reserve(order.size());
    for (const std::size_t place : order) {
        // A difference does not end the loop but a failure does: a failing source after a changed
        // one still turns the card's result into an error.
        Result<bool> differs = false;
        for (const model::Source& source : project.cards[place].sources) {
            auto check = sources::source_file_differs(folders, source);
            if (!check) {
                differs = std::move(check);
                break;
            }
            if (*check) differs = true;
        }
        differences.push_back(std::move(differs));
    }
    return differences;
}

// The card's sources read again. The files are read by now, so this fails only where the
// check of its files failed.
Result<std::vector<sources::SourceRefresh>> refreshed_sources(sources::SourceFiles& folders, const model::Card& card) {
    std::vector<sources::SourceRefresh> records;
    records.reserve(card.sources.size());
    for (const model::Source& source : card.sources) records.push_back(TRY(sources::refresh_source(folders, source)));
    return records;
}

// The card now says what its changed fragments say at their lines: record that text's digests,
// so the card is not reported as changed again for what it was just written from.
Result<void> record_current_fragments(sources::SourceFiles& folders, std::vector<sources::SourceRefresh>& records) {
    // Unchanged records already describe the text they cite and are left alone. The first failure
    // ends the loop, and the caller then gives up the card, so half-updated records are not
    // stored.
    for (sources::SourceRefresh& record : records) {
        if (!record.changed) continue;
        record.source = TRY(sources::current_source(folders, record.source));
    }
    return {};
}

// The question a card is rewritten from, before its stored prompt is read: its own, or one
// asking to bring its explanation up to date.
model::Question rewrite_question(const model::Card& card, Language language) {
    if (card.origin) return *card.origin;
    model::Question question;
    question.parentId = card.id;
    question.question = std::string(language == Language::en ? "Update the explanation" : "Актуализируй объяснение") +
                        ": " + card.title;
    return question;
}

// What the checks of one refresh share across its cards.
struct RefreshRun {
    // Holds references to locals of refresh_project and must not outlive that call. The braces
    // that create it there list values in the order of these members.
    AppState& state;
    Language language;
    RefreshReply& reply;
    sources::SourceFiles& folders;
    research::ProgressReporter& progress;
    const CardPlaces& places;
    // The cards' stored prompts, read once for the run; a failed read leaves each card to read
    // its own, so that the failure stays that card's.
    const Result<CardPrompts>& questions;
    const Result<CardPrompts>& notes;
    const Result<store::Preferences>& preferences;
    // The cards rewritten in this run with a new title or body.
    std::set<std::string, std::less<>> changed_text;
    // Measured at the first rewrite, with the texts of the loaded map that the store remembered.
    std::optional<model::CardReplacements> replacements;

    // The reply is held by reference, so const methods such as this one and fail_card still reach
    // and change it.
    store::ProjectView& view() const { return reply.project; }
    model::Card* card_at(std::string_view card_id) const {
        auto found = places.find(card_id);
        return found == places.end() ? nullptr : &reply.project.project.cards[found->second];
    }
    // The card keeps its stored form and is marked stale; the reply says why.
    void fail_card(const model::Card& card, const Error& error) const {
        // The mark works within the run as well: a later card that depends on this one, and would
        // otherwise be rewritten, is marked stale instead.
        reply.project.stale.insert(card.id);
        reply.errors.push_back(card.title + ": " + error.message());
    }
};

// The run's map with a rewritten card put in must pass the map's checks, with every earlier
// rewrite and relocation in it; a card the map refuses keeps its stored form.
Result<void> put_checked(RefreshRun& run, std::size_t place, model::Card written) {
    model::Project& project = run.view().project;
    // Relocations made before the first rewrite are already in the map when it is measured. Later
    // ones are reported by refresh_card.
    if (!run.replacements) run.replacements.emplace(project, store::last_saved_map(run.state.store).get());
    // A refusal returns here, before either the map or the measurements have changed.
    TRY(run.replacements->check(project, place, written));
    // Must come before the move below, which empties `written`.
    run.replacements->replaced(place, written);
    project.cards[place] = std::move(written);
    return {};
}

// The model's new version of the card, from its stored question and its context.
Result<model::Card> rewritten_card(const RefreshRun& run, const model::Card& card) {
    const model::Project& project = run.view().project;
    // A stored prompt replaces only the question's text; the parent and the selection stay those
    // of the card's origin.
    model::Question question = rewrite_question(card, run.language);
    // When the common read succeeded, a card missing from it has no stored prompt and keeps its
    // own question. Otherwise the card reads its prompt itself, and an error there fails this card
    // alone.
    if (run.questions) {
        if (auto asked = run.questions->find(card.id); asked != run.questions->end()) question.question = asked->second;
    } else {
        auto prompt = TRY(
            store::latest_card_prompt(run.state.store, project.projectId, card.id, store::CardPromptKind::question));
        if (prompt) question.question = *prompt;
    }
    // The card the question was asked about joins the context as the additional card. It is null
    // when this card has no origin or the parent is gone.
    const model::Card* parent = card.origin ? model::find_card(project, card.origin->parentId) : nullptr;
    const CardContext context = TRY(gather_card_context(project, card, parent, run.folders));
    // The card is checked with the map once its sources are merged, as it is stored, rather
    // than as the request wrote it.
    const MapCheck deferred = [](const model::Card&) -> Result<void> { return {}; };
    // The `true` selects refresh mode. Prompts or settings whose common read failed are passed as
    // null.
    return generate_single_card(run.state, card, nullptr, project, context, question, true, run.language, deferred,
                                run.notes ? &*run.notes : nullptr, run.preferences ? &*run.preferences : nullptr);
}

struct CardStep {
    std::size_t place;     // in the map's cards
    std::uint8_t percent;  // of the run's progress
    std::string numbers;   // "3 из 12"
};

// One card of the run: settled from its files when it can be, else rewritten by the model and
// put in when the map accepts it. A failure is the card's alone.
void refresh_card(RefreshRun& run, const CardStep& step, const Result<bool>& difference) {
    // A card leaves by one of four ways: failed, kept or relocated, marked stale, or rewritten.
    // The model is asked only on the last one, after the files and dependencies have been looked
    // at.
    store::ProjectView& view = run.view();
    model::Card* found = &view.project.cards[step.place];
    if (!difference) {
        run.fail_card(*found, difference.error());
        return;
    }
    const bool differs = *difference;
    // Stays empty when no cited file differs, and refresh_action then judges by the dependencies
    // alone.
    std::vector<sources::SourceRefresh> records;
    if (differs) {
        auto refreshed = refreshed_sources(run.folders, *found);
        if (!refreshed) {
            run.fail_card(*found, refreshed.error());
            return;
        }
        records = std::move(*refreshed);
    }

    const RefreshAction action = refresh_action(*found, records, run.changed_text, view.stale,
                                                [&run](std::string_view id) { return run.card_at(id); });
    if (action == RefreshAction::keep || action == RefreshAction::relocate) {
        if (action == RefreshAction::relocate) {
            // The refreshed sources replace the stored ones in the same order; title and body are
            // not touched.
            found->sources.clear();
            for (const auto& record : records) found->sources.push_back(record.source);
            // Once measurements exist they must follow each change of the map, or a later rewrite
            // would be checked against this card's former sources.
            if (run.replacements) run.replacements->replaced(step.place, *found);
            ++run.reply.relocated;
        }
        // Also clears a mark left by an earlier run, since neither sources nor dependencies now
        // call for new text.
        view.stale.erase(found->id);
        return;
    }
    if (action == RefreshAction::mark_stale) {
        view.stale.insert(found->id);
        return;
    }

    // A copy, because put_checked replaces the card in the map while its old title, body, sources
    // and id are still needed for comparisons and messages.
    const model::Card card = *found;
    // The rewrite comes from a dependency, so the sources have not been read in full yet. They are
    // needed for the merge below.
    if (!differs) {
        auto refreshed = refreshed_sources(run.folders, card);
        if (!refreshed) {
            run.fail_card(card, refreshed.error());
            return;
        }
        records = std::move(*refreshed);
    }
    research::send_progress(run.progress, step.percent, "Модель обновляет карточку " + step.numbers);
    auto written = rewritten_card(run, card);
    if (!written) {
        run.fail_card(card, written.error());
        return;
    }
    // Runs before the merge, which copies the records' sources into the card and would otherwise
    // carry the old digests along.
    if (auto recorded = record_current_fragments(run.folders, records); !recorded) {
        run.fail_card(card, recorded.error());
        return;
    }
    written->sources = merged_card_sources(records, written->sources, card.sources);
    // Compared here because the next statement moves the new version away.
    const bool new_text = written->title != card.title || written->body != card.body;
    if (auto put = put_checked(run, step.place, std::move(*written)); !put) {
        run.fail_card(card, put.error());
        return;
    }
    // Cards later in the order that depend on this one are then rewritten too, even if they have
    // no recorded digest for it. A version with the same title and body is not entered.
    if (new_text) run.changed_text.insert(card.id);
    view.stale.erase(card.id);
    ++run.reply.updated;
    research::set_progress_counts(run.progress, run.reply.updated, 0);
}

}  // namespace

// Checks the project's cards in dependency order and rewrites those whose sources or dependencies
// changed. The cited files are compared first while the map is only read; then the cards are
// handled one by one, and a single save ends the run. Trouble with one card goes into the reply's
// errors, while a failed load, ordering or save fails the command.
Result<RefreshReply> refresh_project(AppState& state, std::string_view id, Language language,
                                     platform::Channel channel) {
    OperationScope scope(state.operation_lock);
    store::Change change = begin_assistant_change(state);
    RefreshReply reply;
    reply.project = TRY(store::load_editable_project(state.store, id));
    store::ProjectView& view = reply.project;
    // The loaded map is remembered for the run's one save on another thread, while the checks
    // below read the same map; nothing changes it before `remembered` is waited for. (Leaving
    // early, the handle's end waits.)
    Beside<void> remembered;
    if (may_start_threads()) remembered = run_beside([&state, &view] { store::remember_loaded(state.store, view); });
    else store::remember_loaded(state.store, view);
    research::ProgressReporter progress(std::move(channel), 0, 100);
    research::send_progress(progress, 4, "Проверяем исходники проекта");
    if (view.folders.empty()) return Error(std::string("Привяжите папку репозитория, чтобы проверить исходники"));

    sources::SourceFiles folders = store::source_folders(view);
    // Dependencies come before the cards that rest on them, so one pass is enough to carry new
    // texts and stale marks onward.
    const std::vector<std::size_t> order = TRY(model::dependency_order(view.project));
    const CardPlaces places = card_places(view.project);
    // Kept as results without TRY: a failed read must not end the run here, because cards can
    // still be handled without it.
    const auto questions =
        store::latest_card_prompts(state.store, view.project.projectId, store::CardPromptKind::question);
    const auto notes =
        store::latest_card_prompts(state.store, view.project.projectId, store::CardPromptKind::regeneration);
    // The settings cannot change while the run holds the operation lock.
    const auto preferences = store::read_preferences(state.store);
    const std::size_t n = order.size();
    // Counts the cards looked at, including those that later fail or stay as they are.
    reply.checked = n;

    // Every card is settled before anything changes, so that the map is only read while it is
    // being remembered.
    const std::vector<Result<bool>> differences = source_differences(folders, view.project, order);
    // The loop below writes to the map, so the other thread must have finished reading it. The
    // handle is not valid when the work was done in place.
    if (remembered.valid()) remembered.wait();

    // The two empty braces are the set of changed texts and the measurements, both filled in
    // during the run.
    RefreshRun run{state, language, reply, folders, progress, places, questions, notes, preferences, {}, {}};
    std::uint8_t last_percent = 0;
    bool sent_any = false;
    for (std::size_t i = 0; i < n; ++i) {
        // Percents run from 10 towards 90: the fourth of 12 cards has i = 3 and gets 10 + 240 / 12
        // = 30, with the numbers "4 из 12".
        const CardStep step{order[i], static_cast<std::uint8_t>(10 + 80 * i / n),
                            std::to_string(i + 1) + " из " + std::to_string(n)};
        // In a large project several cards share one percent, and only the first of them sends a
        // message. With 200 cards, the first three are at 10 and the fourth at 11.
        if (!sent_any || step.percent > last_percent) {
            research::send_progress(progress, step.percent, "Проверяем карточку " + step.numbers);
            last_percent = step.percent;
            sent_any = true;
        }
        refresh_card(run, step, differences[i]);
    }

    research::send_progress(progress, 95, "Сохраняем результаты актуализации");
    // Saves the run even when some cards failed, so that successful rewrites and relocations are
    // not lost with them.
    TRY(store::save_project(state.store, view, &change));
    research::send_progress(progress, 100, "Проверка завершена");
    return reply;
}

// ---- selection documents ----

namespace {

constexpr std::string_view kDocumentTooLong = "Описание документа слишком длинное";
constexpr std::string_view kChooseCards = "Выберите карточки для документа";

}  // namespace

// Describes the selected cards and the ties among them. Ids outside the selection are left out of
// children, relations, references and parent, so the model is not pointed at cards whose text it
// does not have.
Result<json::Value> selection_document_request(const model::Project& project, const DocumentArgs& args) {
    const std::set<std::string, std::less<>> selected(args.cardIds.begin(), args.cardIds.end());
    // A set drops repeats, so differing sizes reveal a card chosen twice: a, b, a gives two
    // against three.
    if (selected.empty() || selected.size() != args.cardIds.size()) return Error(std::string(kChooseCards));
    json::Value cards = json::Value::array();
    // Walks the argument list rather than the set, which would put the cards in id order instead
    // of the order they were given in.
    for (const std::string& id : args.cardIds) {
        const model::Card* card = model::find_card(project, id);
        if (!card) return Error(std::string(model::kCardNotFound));
        json::Value children = json::Value::array();
        for (const std::string& child : model::card_child_ids(*card))
            if (selected.contains(child)) children.push_back(child);
        json::Value relations = json::Value::array();
        for (const model::Relation& relation : card->relations)
            if (selected.contains(relation.target)) relations.push_back(model::relation_to_json_value(relation));
        json::Value references = json::Value::array();
        for (const model::CardLink& link : model::card_links(card->body))
            if (selected.contains(link.id)) references.push_back(link.id);
        // A card without an origin, or whose parent was not selected, is sent with a null parent.
        const bool parent = card->origin && selected.contains(card->origin->parentId);
        cards.push_back({{"id", id},
                         {"title", model::layer_label(*card)},
                         {"text", card->body},
                         {"children", std::move(children)},
                         {"relations", std::move(relations)},
                         {"references", std::move(references)},
                         {"parent", parent ? json::Value(card->origin->parentId) : json::Value(nullptr)}});
    }
    // The format's number indexes the table of names, so the names must stand in the order of the
    // enumerators.
    return json::Value{{"cards", std::move(cards)},
                       {"documentTitle", std::string(trim_white_space(args.title))},
                       {"format", kDocumentFormatNames[static_cast<std::size_t>(args.format)]},
                       {"instruction", std::string(trim_white_space(args.instruction))},
                       {"language", language_name(args.language)}};
}

// Works on a loaded view and returns text without saving anything, so it takes no operation lock
// and begins no change.
Result<std::string> generate_selection_document(AppState& state, const DocumentArgs& args) {
    // The title is limited in Unicode scalars and the instruction in bytes: 8,192 bytes hold 4,096
    // Cyrillic letters. Both are measured before trimming, so outer white space counts.
    if (count_scalars(args.title) > 160 || args.instruction.size() > 8192) return Error(std::string(kDocumentTooLong));
    const store::ProjectView view = TRY(store::load_project(state.store, args.id));
    const std::string input = compact(TRY(selection_document_request(view.project, args)));
    // Measured on the finished JSON, so keys and escapes count as well as the cards' text.
    if (input.size() > kDocumentRequestBudget)
        return Error(std::string("Слишком много текста для генерации одного документа"));
    // Must agree with GeneratedFields, which refuses keys other than this one.
    const json::Value schema = {{"type", "object"},
                                {"additionalProperties", false},
                                {"required", {"content"}},
                                {"properties", {{"content", {{"type", "string"}}}}}};
    const std::string text =
        TRY(run_model_call(state, {.schema_name = "slatecue_selection_document",
                                   .schema = compact(schema),
                                   .instructions = std::string(prompts::prompt_section("selection_document")),
                                   .input = input,
                                   .max_output_tokens = kDocumentOutputTokens}));
    auto parsed =
        json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<GeneratedFields>(r); });
    if (!parsed) return std::move(parsed).error().context("Модель вернула некорректный документ");
    // Trimmed before the test for emptiness, so an answer of nothing but white space is refused
    // too.
    std::string content(trim_white_space(parsed->content));
    if (content.empty()) return Error(std::string("Модель вернула пустой документ"));
    return content;
}

}  // namespace mirrowlane::app
