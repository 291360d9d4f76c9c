/*
 * Prepares what a model is told about a card, runs the request and turns the answer into a checked
 * card. Related cards and refreshed sources are gathered first, then fitted into a JSON object of
 * limited size. The model answers with indexes into the lists it was sent, so the trimmed context
 * that produced the request must also be the one used to resolve the answer. A separate check
 * takes a finished revision of a card and accepts it when its set of links can be kept unchanged.
 */
#include "app/card_writing/card_request.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "app/ai_connections/ai_http.hpp"
#include "app/layer_icons/layer_icons.hpp"
#include "core/ai/connection.hpp"
#include "core/base/environment.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/model/digests.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/study_links.hpp"
#include "core/model/validation.hpp"
#include "core/prompts/prompts.hpp"
#include "core/store/prompts.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

namespace {

// The cuts count characters, while kCardRequestBudget is compared with bytes of JSON text, where
// one character can take several. Text within its cut can therefore still push a request over the
// budget.
constexpr std::size_t kExistingBodyCut = 1600;
constexpr std::size_t kContextCardBodyCut = 650;
constexpr std::size_t kSourceCodeCut = 1250;
constexpr std::size_t kOfferedSources = 8;
constexpr std::size_t kNoteCut = 1600;

// Sent as it stands for a new card. It has no layerIcon, and additionalProperties is false;
// card_output_schema derives the refresh variant, which requires one.
constexpr std::string_view kAnswerSchema =
    "{\r\n"
    "  \"type\": \"object\",\r\n"
    "  \"additionalProperties\": false,\r\n"
    "  \"properties\": {\r\n"
    "    \"title\": {\r\n"
    "      \"type\": \"string\"\r\n"
    "    },\r\n"
    "    \"body\": {\r\n"
    "      \"type\": \"string\"\r\n"
    "    },\r\n"
    "    \"sourceIndexes\": {\r\n"
    "      \"type\": \"array\",\r\n"
    "      \"items\": {\r\n"
    "        \"type\": \"integer\"\r\n"
    "      }\r\n"
    "    },\r\n"
    "    \"cardIndexes\": {\r\n"
    "      \"type\": \"array\",\r\n"
    "      \"items\": {\r\n"
    "        \"type\": \"integer\"\r\n"
    "      }\r\n"
    "    }\r\n"
    "  },\r\n"
    "  \"required\": [\r\n"
    "    \"title\",\r\n"
    "    \"body\",\r\n"
    "    \"sourceIndexes\",\r\n"
    "    \"cardIndexes\"\r\n"
    "  ]\r\n"
    "}";

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value optional_line(const std::optional<std::uint64_t>& line) {
    return line ? json::Value(*line) : json::Value(nullptr);
}

// Measures the text as escaped for JSON, because that is what the budget counts: a quote or a line
// break takes two bytes there instead of one.
std::size_t string_length(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out.size();
}

// An icon name outside the catalog reads as no icon, so the model is not shown a name that the
// answer check would refuse.
std::optional<std::string> catalog_icon(const model::Card& card) {
    if (card.layerIcon && is_layer_icon(*card.layerIcon)) return card.layerIcon;
    return std::nullopt;
}

}  // namespace

std::string compact(const json::Value& value) { return json::to_text(value); }

std::string_view language_name(Language language) { return language == Language::en ? "English" : "Russian"; }

// The identity of a source throughout this code: equal path and lines make two sources the same,
// whatever their other fields say.
SourcePlace source_place(const model::Source& source) { return {source.path, source.startLine, source.endLine}; }

// Sorted and without repeats, which callers rely on for binary search and for comparing two sets
// with ==.
std::vector<std::string> card_link_set(std::string_view body) {
    std::set<std::string> ids;
    for (const model::CardLink& link : model::card_links(body)) ids.insert(link.id);
    return {ids.begin(), ids.end()};
}

Result<CardContext> gather_card_context(const model::Project& project, const model::Card& card,
                                        const model::Card* extra, sources::SourceFiles& folders) {
    CardContext context;
    // Starting with the card's own id keeps it out of its own context, even when its body links to
    // itself.
    std::set<std::string, std::less<>> seen{card.id};
    std::vector<std::string> candidates;
    // Order is priority here: the extra card, then dependencies, then links. The limit below and
    // the later trimming both drop cards from the end.
    if (extra) candidates.push_back(extra->id);
    candidates.insert(candidates.end(), card.dependsOn.begin(), card.dependsOn.end());
    for (const model::CardLink& link : model::card_links(card.body)) candidates.push_back(link.id);
    for (const std::string& id : candidates) {
        // The limit counts cards actually found; repeated ids and ids the project does not hold
        // use up no room.
        if (context.cards.size() >= kContextCards) break;
        if (!seen.insert(id).second) continue;
        if (const model::Card* found = model::find_card(project, id)) context.cards.push_back(*found);
    }

    std::set<SourcePlace> taken;
    std::vector<sources::SourceRefresh> refreshed;
    auto take = [&](const model::Source& source) -> Result<void> {
        // A source shared by several cards is refreshed and offered once.
        if (!taken.insert(source_place(source)).second) return {};
        sources::SourceRefresh record = TRY(sources::refresh_source(folders, source));
        // Keyed by the place before the refresh, because the cards still name that place while the
        // refreshed source may have another. check_card_references looks the new one up by the
        // old.
        context.index.emplace(source_place(source), record.source);
        refreshed.push_back(std::move(record));
        return {};
    };
    for (const model::Source& source : card.sources) TRY(take(source));
    for (const model::Card& related : context.cards)
        for (const model::Source& source : related.sources) TRY(take(source));
    // Changed sources move to the front, since only the first few are offered. The order within
    // each group stays: A, B changed, C, D changed becomes B, D, A, C.
    std::stable_partition(refreshed.begin(), refreshed.end(),
                          [](const sources::SourceRefresh& record) { return record.changed; });
    context.sources = std::move(refreshed);
    return context;
}

Result<json::Value> card_request_context(CardContext& context, const model::Project& project,
                                         const model::Card* existing, const model::Question& question,
                                         const std::optional<std::string>& note) {
    const bool on_card = !question.parentId.empty();
    // The object with the first `cards` context cards and the existing body cut to `cut`
    // characters, sources still empty.
    auto build = [&](std::size_t cards, std::size_t cut) {
        json::Value object = json::Value::object();
        object["project"] = on_card ? json::Value(project.title) : json::Value(nullptr);
        object["topic"] = on_card && project.topic ? json::Value(*project.topic) : json::Value(nullptr);
        object["selection"] = question.selection;
        object["question"] = nullptr;
        object["revisionNote"] = optional_text(note);

        // Links the answer may use: the cards sent along and those the existing body already links
        // to. Walking project.cards puts them in project order and drops ids without a card.
        std::set<std::string, std::less<>> allowed;
        for (std::size_t i = 0; i < cards; ++i) allowed.insert(context.cards[i].id);
        if (existing)
            for (const model::CardLink& link : model::card_links(existing->body)) allowed.insert(link.id);
        json::Value links = json::Value::array();
        for (const model::Card& card : project.cards)
            if (allowed.contains(card.id)) links.push_back(card.id);
        object["allowedLinks"] = std::move(links);

        json::Value entries = json::Value::array();
        for (std::size_t i = 0; i < cards; ++i) {
            const model::Card& card = context.cards[i];
            entries.push_back({{"id", card.id},
                               {"title", card.title},
                               {"body", std::string(cut_scalars(card.body, kContextCardBodyCut))}});
        }
        object["cards"] = std::move(entries);
        if (existing)
            object["existingCard"] = {{"title", existing->title},
                                      {"body", std::string(cut_scalars(existing->body, cut))},
                                      {"layerIcon", optional_text(catalog_icon(*existing))}};
        else object["existingCard"] = nullptr;
        object["sources"] = json::Value::array();
        return object;
    };

    // A context over the budget first loses its last related cards, then more of the existing
    // body, before it is refused; the note and the question are never cut.
    std::size_t cards = context.cards.size();
    std::size_t cut = kExistingBodyCut;
    json::Value object = build(cards, cut);
    std::size_t size = compact(object).size();
    // Each round rebuilds the whole object, because a dropped card also takes its id out of
    // allowedLinks unless the existing body links to it.
    while (size > kCardRequestBudget && cards > 0) {
        object = build(--cards, cut);
        size = compact(object).size();
    }
    while (size > kCardRequestBudget && existing && cut > 0 && count_scalars(existing->body) > 0) {
        // Halving starts from the real length when that is below the cut, otherwise the first
        // rounds would change nothing: a body of 300 characters goes 1600, 150, 75. Integer
        // division reaches 0 in the end, which stops the loop.
        cut = std::min(cut, count_scalars(existing->body)) / 2;
        object = build(cards, cut);
        size = compact(object).size();
    }
    if (size > kCardRequestBudget) return Error(std::string(kContextTooLarge));
    // Drops the cards that were not sent, so context.cards matches the list the model's
    // cardIndexes refer to.
    context.cards.resize(cards);

    // When the body did not have to shrink below the standard cut, a longer one is sent whole if
    // there is room. Swapping one string changes the size by whole - part: 9000 bytes with a part
    // of 1700 and a whole of 4000 become 11300, so no rebuild is needed.
    if (existing && cut == kExistingBodyCut) {
        const std::string_view cut_body = cut_scalars(existing->body, cut);
        if (cut_body.size() != existing->body.size()) {
            const std::size_t whole = string_length(existing->body), part = string_length(cut_body);
            if (size - part + whole <= kCardRequestBudget) {
                object["existingCard"]["body"] = existing->body;
                size = size - part + whole;
            }
        }
    }

    json::Value& offered = object["sources"];
    for (std::size_t i = 0; i < context.sources.size() && i < kOfferedSources; ++i) {
        const sources::SourceRefresh& record = context.sources[i];
        json::Value entry = {{"path", record.source.path},
                             {"startLine", optional_line(record.source.startLine)},
                             {"endLine", optional_line(record.source.endLine)},
                             {"changed", record.changed},
                             {"code", record.text ? json::Value(std::string(cut_scalars(*record.text, kSourceCodeCut)))
                                                  : json::Value(nullptr)}};
        const std::size_t length = compact(entry).size();
        // Stops instead of trying a smaller source further on: the offered list must stay a prefix
        // of context.sources, or an index in the answer would name the wrong one. The extra byte
        // is the comma between entries.
        if (size + length + 1 > kCardRequestBudget) break;
        offered.push_back(std::move(entry));
        size += length + 1;
    }
    // Put in after all measuring, so the length of the question is not counted against the budget.
    object["question"] = question.question;
    return object;
}

json::Value layer_icon_schema() {
    json::Value names = json::Value::array();
    for (const auto& [name, label] : layer_icon_catalog()) names.push_back(name);
    return {{"type", "string"}, {"enum", std::move(names)}};
}

Result<std::string> card_output_schema() {
    // The same for every card of a run, and of every run: made once.
    static const Result<std::string> made = []() -> Result<std::string> {
        // A failure here leaves just the lambda and becomes the stored result, so later calls get
        // the same error without another attempt.
        json::Value schema = TRY(json::parse_value(kAnswerSchema));
        schema["properties"]["layerIcon"] = layer_icon_schema();
        schema["required"].push_back("layerIcon");
        return compact(schema);
    }();
    return made;
}

Result<std::string> check_layer_icon(const model::Card& card, std::string_view icon) {
    if (!is_layer_icon(icon)) return Error("Неизвестная иконка для карточки " + card.id);
    return std::string(icon);
}

Result<model::Card> check_card_references(const CardContext& context, const model::Project& project, model::Card card,
                                          ai::Draft answer, std::size_t offered_sources, Language language,
                                          const MapCheck& check_map) {
    // Checked against the number of sources sent, not the number gathered, since the context can
    // hold more than were offered. Both index lists are checked before the first is used.
    for (std::uint64_t index : answer.sourceIndexes)
        if (index >= offered_sources) return Error(std::string(kUnknownSource));
    for (std::uint64_t index : answer.cardIndexes)
        if (index >= context.cards.size()) return Error(std::string(kUnknownCard));

    std::vector<model::Source> merged;
    std::set<SourcePlace> places;
    // Two sources with different old lines can have the same place after a refresh; the first one
    // is kept.
    auto keep = [&](const model::Source& source) {
        if (places.insert(source_place(source)).second) merged.push_back(source);
    };
    for (const model::Source& source : card.sources) {
        // The card's own sources stay even if the answer cites none of them, in refreshed form
        // where the context has one.
        auto found = context.index.find(source_place(source));
        keep(found == context.index.end() ? source : found->second);
    }
    for (std::uint64_t index : answer.sourceIndexes) keep(context.sources[index].source);
    card.sources = std::move(merged);

    std::set<std::string> depends(card.dependsOn.begin(), card.dependsOn.end());
    // Cited cards are added to the existing dependencies and none is removed; the set leaves the
    // list sorted and without repeats.
    for (std::uint64_t index : answer.cardIndexes) depends.insert(context.cards[index].id);
    card.dependsOn.assign(depends.begin(), depends.end());
    // Rebuilt from the project's present cards, so the hashes record the content this answer was
    // written against. A dependency whose card is gone stays listed but gets no hash.
    card.dependencyHashes.clear();
    for (const std::string& id : card.dependsOn)
        if (const model::Card* found = model::find_card(project, id))
            card.dependencyHashes.emplace(id, model::card_content_hash(*found));

    std::vector<model::NewCardLink> restore;
    if (card.children) {
        // Has to read the old body before it is replaced below. A child that the old body did not
        // link to is not given a link now.
        const std::vector<std::string> old_links = card_link_set(card.body);
        for (const std::string& child : *card.children) {
            if (!std::binary_search(old_links.begin(), old_links.end(), child)) continue;
            const model::Card* found = model::find_card(project, child);
            if (!found) continue;
            restore.push_back({child, found->layerTitle ? *found->layerTitle : found->title, found->title});
        }
    }
    card.title = std::move(answer.title);
    card.body = std::move(answer.body);
    if (!restore.empty()) TRY(model::link_new_cards(card, restore, model::read_more_word(language == Language::en)));
    // Without an icon in the answer the card keeps the one it had.
    if (answer.layerIcon) card.layerIcon = TRY(check_layer_icon(card, *answer.layerIcon));

    // A caller's check replaces the project validation below, which copies the whole project for
    // one card.
    if (check_map) {
        TRY(check_map(card));
        return card;
    }
    model::Project copy = project;
    // The card is tried out in a copy, so a failed validation leaves the caller's project as it
    // was.
    model::upsert_card(copy, card);
    TRY(model::validate_project(copy));
    return card;
}

Result<std::optional<std::string>> regeneration_note(AppState& state, const model::Project& project,
                                                     const model::Card& card) {
    auto note =
        TRY(store::latest_card_prompt(state.store, project.projectId, card.id, store::CardPromptKind::regeneration));
    if (!note) return std::optional<std::string>();
    return std::optional<std::string>(std::string(cut_scalars(*note, kNoteCut)));
}

Result<model::Card> generate_single_card(AppState& state, model::Card card, PreviewSink* preview,
                                         const model::Project& project, const CardContext& context,
                                         const model::Question& question, bool refresh, Language language,
                                         const MapCheck& check_map,
                                         const std::map<std::string, std::string, std::less<>>* notes,
                                         const store::Preferences* preferences) {
    // A copy, because card_request_context drops cards that do not fit and the caller's context is
    // const. The answer is resolved against this copy.
    CardContext trimmed = context;
    std::optional<std::string> note;
    // A given map stands in for the store completely: a card without an entry in it is not looked
    // up there.
    if (refresh && notes) {
        if (auto found = notes->find(card.id); found != notes->end())
            note = std::string(cut_scalars(found->second, kNoteCut));
    } else if (refresh) {
        note = TRY(regeneration_note(state, project, card));
    }
    // Reached by new cards and by refreshed ones without a note of their own.
    if (!note) note = card.editorialNote;
    json::Value object = TRY(card_request_context(trimmed, project, refresh ? &card : nullptr, question, note));
    object["language"] = language_name(language);
    // Taken from the finished object, as the budget may have let in fewer sources than the context
    // holds.
    const std::size_t offered = object["sources"].size();

    ModelCall call;
    call.input = compact(object);
    std::string icons;
    if (refresh) {
        call.schema_name = "fernhold_refresh_card";
        call.schema = TRY(card_output_schema());
        icons = std::string(prompts::prompt_section("refresh_icons"));
    } else {
        call.schema_name = "fernhold_card";
        call.schema = std::string(kAnswerSchema);
    }
    call.instructions =
        prompts::fill_prompt("single_card",
                             {{"card_reference_writing", prompts::prompt_section("card_reference_writing")},
                              {"refresh_icons", icons}});
    call.preview = preview;
    call.preferences = preferences;
    const std::string text = TRY(run_model_call(state, call));
    ai::Draft answer = TRY(ai::parse_card_answer(text));
    // The refresh schema requires an icon, but the answer is still checked for it rather than
    // relied on to follow the schema.
    if (refresh && !answer.layerIcon) return Error(std::string(kNoCardIcon));
    return check_card_references(trimmed, project, std::move(card), std::move(answer), offered, language, check_map);
}

Result<void> validate_generated_card(const model::Project& project, model::Card& card, Revision revision,
                                     Language language) {
    const std::string icon = TRY(check_layer_icon(card, revision.layerIcon));
    const std::string title(trim_white_space(revision.title));
    // Measured after trimming, in characters: 160 pass and 161 fail. The body is measured with its
    // surrounding white space.
    if (title.empty() || count_scalars(title) > 160) return Error("Некорректный заголовок карточки " + card.id);
    if (trim_white_space(revision.body).empty() || count_scalars(revision.body) > 12000)
        return Error("Некорректный текст карточки " + card.id);
    const std::vector<std::string> old_links = card_link_set(card.body);
    const std::vector<std::string> new_links = card_link_set(revision.body);
    // Both lists are free of repeats, so a longer new one must contain an id the old one lacks;
    // the search is needed when it is no longer.
    const bool added =
        new_links.size() > old_links.size() || std::ranges::any_of(new_links, [&](const std::string& id) {
            return !std::binary_search(old_links.begin(), old_links.end(), id);
        });
    if (added) return Error("В карточке " + card.id + " появились новые ссылки");

    std::vector<model::NewCardLink> lost;
    // With old links a, b, c and new links a, c, the lost link is b, which is added back to the
    // body below under a label for related cards.
    for (const std::string& id : old_links) {
        if (std::binary_search(new_links.begin(), new_links.end(), id)) continue;
        if (const model::Card* found = model::find_card(project, id))
            lost.push_back({id, model::layer_label(*found), found->title});
    }
    // All further edits go to a copy, so a failure leaves the caller's card untouched.
    model::Card candidate = card;
    candidate.body = std::move(revision.body);
    if (!lost.empty())
        TRY(model::link_new_cards(candidate, lost, language == Language::en ? "Related cards" : "Связанные карточки"));
    // Catches what could not be put back, such as a lost link whose card is no longer in the
    // project.
    if (card_link_set(candidate.body) != old_links) return Error("Не удалось сохранить ссылки карточки " + card.id);
    candidate.title = title;
    candidate.layerIcon = icon;
    card = std::move(candidate);
    return {};
}

}  // namespace mirrowlane::app
