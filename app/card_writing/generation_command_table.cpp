/*
 * Registers four asynchronous commands that write or rewrite cards and documents. In each entry a
 * lambda is followed by parameter descriptors, one per lambda parameter and in the same order, so
 * adding or moving an argument means changing both lists together. The lambda gathers its
 * arguments, runs the operation and hands back JSON text. TRY returns a failed operation's error
 * before a reply is built.
 */
#include "app/card_writing/generation_commands.hpp"
#include "app/commands/dispatch.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::app {

void register_generation_commands(CommandTable& table) {
    table.add(
        "ask", CommandMode::async,
        [](AppState& state, std::string id, std::optional<std::string> card_id, std::string selection,
           std::optional<std::uint64_t> occurrence, std::optional<std::string> question,
           std::optional<Language> language, Channel preview) -> Result<Reply> {
            // An omitted language falls back to Russian. The card id and the question stay
            // optional, because answer_question picks its mode by whether they are present.
            AskArgs args{std::move(id), std::move(card_id),  std::move(selection),
                         occurrence,    std::move(question), language.value_or(Language::ru)};
            return Reply::json_text(
                answer_reply_json(TRY(answer_question(state, std::move(args), std::move(preview)))));
        },
        param::state, param::text("id"), param::optional_text("cardId"), param::text("selection"),
        param::optional_whole("selectionOccurrence"), param::optional_text("question"), param::optional_language(),
        param::channel("onPreview"));
    table.add(
        "regenerate", CommandMode::async,
        [](AppState& state, std::string id, std::string card_id, std::optional<std::string> note,
           std::optional<std::uint64_t> depth, std::optional<bool> deep, std::optional<Language> language,
           Channel progress) -> Result<Reply> {
            // Omitted values become depth 0, no deep research and Russian, so regenerate_branch
            // gets plain values and has no absent case to handle.
            RegenerateArgs args{std::move(id),     std::move(card_id),   std::move(note),
                                depth.value_or(0), deep.value_or(false), language.value_or(Language::ru)};
            return Reply::json_text(
                store::project_view_to_json(TRY(regenerate_branch(state, std::move(args), std::move(progress)))));
        },
        param::state, param::text("id"), param::text("cardId"), param::optional_text("note"),
        param::optional_whole("depth"), param::optional_boolean("deepResearch"), param::optional_language(),
        param::channel("onProgress"));
    table.add(
        "refresh_project", CommandMode::async,
        [](AppState& state, std::string id, std::optional<Language> language, Channel progress) -> Result<Reply> {
            // The id is passed on without a move, since refresh_project takes a view of it and the
            // lambda's own string outlives the call.
            return Reply::json_text(refresh_reply_json(
                TRY(refresh_project(state, id, language.value_or(Language::ru), std::move(progress)))));
        },
        param::state, param::text("id"), param::optional_language(), param::channel("onProgress"));
    table.add(
        "generate_selection_document", CommandMode::async,
        [](AppState& state, std::string id, std::vector<std::string> card_ids, DocumentFormat format, std::string title,
           std::string instruction, Language language) -> Result<Reply> {
            // The language is a required argument here, so there is no fallback as in the three
            // commands above.
            DocumentArgs args{std::move(id),    std::move(card_ids),    format,
                              std::move(title), std::move(instruction), language};
            // The document comes back as plain text, so it is encoded as one JSON string; the
            // other commands' results are already JSON objects.
            std::string out;
            json::append_string(out, TRY(generate_selection_document(state, args)));
            return Reply::json_text(std::move(out));
        },
        param::state, param::text("id"), param::texts("cardIds"),
        param::enumeration<DocumentFormat>("format", "Format", kDocumentFormatNames), param::text("title"),
        param::text("instruction"), param::language());
}

}  // namespace mirrowlane::app
