/*
 * Drives a research stage in which the model and the tools take turns. A round sends the
 * conversation, runs the tool calls that come back and appends both the calls and their outputs,
 * so the next request carries them. Saved cards gather in the shared workspace across rounds,
 * while RoundState remembers the closed leaves and the latest error. The stage ends when a
 * complete draft applies to the project, either on finish_research or in the check after a round,
 * and otherwise with an error. Partial drafts go to the caller's fallbackDraft, which outlives a
 * failed stage.
 */
#include "app/research/stage.hpp"

#include <algorithm>

#include "app/research/tools.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/tool_turn.hpp"
#include "core/json/writer.hpp"
#include "core/prompts/prompts.hpp"
#include "core/research/draft.hpp"

namespace mirrowlane::research {

namespace {

using json::Value;

// The empty value is static because the function returns a reference; a local one would be gone by
// the time the caller used it.
const RepositorySources& run_sources(const ResearchStage& stage) {
    static const RepositorySources none;
    return stage.workspace->sources ? *stage.workspace->sources : none;
}

std::uint64_t files_read(const ResearchStage& stage) { return stage.workspace->readRanges.size(); }

// A tool's failure goes back to the model as an ordinary output with an "error" key, so the round
// continues and the model can correct its call.
Value error_output(std::string_view message) {
    Value out = Value::object();
    out["error"] = std::string(message);
    return out;
}

Value user_message(std::string content) {
    Value message = Value::object();
    message["content"] = std::move(content);
    message["role"] = "user";
    return message;
}

// One instance lives for the whole stage, not for one round: only lastError and cardsChanged are
// reset when a round starts.
struct RoundState {
    // The latest failure of a tool call or of the check after the round. A later successful call
    // in the same round does not clear it.
    std::optional<std::string> lastError;
    // Branches the model declared finished. They must survive between rounds, since each later
    // check of the staged cards takes them into account.
    IdSet completedLeaves;
    // Set by a saved batch or a newly closed leaf; while it is false the check at the end of the
    // round is skipped.
    bool cardsChanged = false;
    std::optional<model::CardTree> projectTree;  // built at the first draft when the run gave none
};

// Takes the cards by value because applying a draft consumes them. The project is only read, and
// the applied copy comes back in the result, so a failed attempt can be repeated with other cards.
Result<AppliedDraft> apply_staged(const ResearchStage& stage, RoundState& round, std::vector<StagedCard> cards) {
    const model::CardTree* tree = stage.projectTree;
    if (!tree) {
        if (!round.projectTree) round.projectTree = model::card_tree(*stage.project, true);
        tree = &*round.projectTree;
    }
    return apply_research_draft(std::move(cards), *stage.project,
                                {run_sources(stage), stage.workspace->readRanges, stage.existingLevels,
                                 stage.levelLimit, stage.repositoryFolder, stage.english, tree});
}

// One call's output value; an outcome when finish_research ended the stage.
Value dispatch(ResearchStage& stage, RoundState& round, const ai::ToolCall& call,
               std::optional<StageOutcome>& finished) {
    // Keeps the message for the stage's final error and also answers the model with it. No failure
    // that passes through here ends the stage.
    auto failed = [&](const Error& error) {
        round.lastError = error.message();
        return error_output(error.message());
    };
    auto& staged = stage.workspace->staged;
    if (call.name == "save_cards") {
        auto batch = read_save_cards(call.arguments);
        if (!batch) return failed(batch.error());
        // A single-card batch is checked on its own before it is merged, so a refused one leaves
        // the staged cards as they were.
        if (stage.singleCard)
            if (auto check = check_staged_cards(*stage.plan, *batch, round.completedLeaves); !check)
                return failed(check.error());
        if (auto saved = save_cards(staged, std::move(*batch), stage.existingIds, stage.singleCard); !saved)
            return failed(saved.error());
        round.cardsChanged = true;
        // By now the batch is merged. If the whole set fails this check, the model gets the error,
        // but the cards stay staged and cardsChanged stays set, so the end of the round checks
        // them again.
        auto summary = check_staged_cards(*stage.plan, staged, round.completedLeaves);
        if (!summary) return failed(summary.error());
        return save_cards_output(staged.size(), *summary);
    }
    if (call.name == "read_sources") {
        auto ranges = read_read_sources(call.arguments);
        if (!ranges) return failed(ranges.error());
        auto read = read_sources(*stage.workspace, *ranges);
        if (!read) return failed(read.error());
        // Reading files does not change the draft, so the card count repeats that of the kept
        // fallback, or 0 before there is one.
        const std::uint64_t cards = *stage.fallbackDraft ? (*stage.fallbackDraft)->cards.size() : 0;
        stage.progress->set_counts(cards, files_read(stage));
        return std::move(*read);
    }
    // Without both deep research and a folder, this call falls through to the unknown tool error
    // at the end.
    if (call.name == "search_sources" && stage.deepResearch && stage.repositoryFolder) {
        auto search = read_search_sources(call.arguments);
        if (!search) return failed(search.error());
        auto found = search_sources(*stage.workspace, search->query, search->pathPrefix);
        if (!found) return failed(found.error());
        return std::move(*found);
    }
    if (call.name == "report_progress") {
        auto reported = report_progress(*stage.progress, call.arguments);
        if (!reported) return failed(reported.error());
        return std::move(*reported);
    }
    if (call.name == "finish_research") {
        auto leaves = read_finished_branches(call.arguments);
        if (!leaves) return failed(leaves.error());
        const auto& starting = stage.plan->startingCardIds;
        // An id closes a branch only when it names a starting card or a staged card and no staged
        // card has it as parent. Other ids are passed over without an error, and repeating a
        // closed leaf does not set cardsChanged again.
        for (const std::string& id : *leaves) {
            const bool known = std::ranges::find(starting, id) != starting.end() ||
                               std::ranges::any_of(staged, [&](const StagedCard& c) { return c.card.id == id; });
            const bool parent = std::ranges::any_of(staged, [&](const StagedCard& c) { return c.parentId == id; });
            if (known && !parent && round.completedLeaves.insert(id).second) round.cardsChanged = true;
        }
        auto summary = check_staged_cards(*stage.plan, staged, round.completedLeaves);
        if (!summary) return failed(summary.error());
        // Open branches refuse the finish: the model gets the same summary as after save_cards,
        // and the stage goes on.
        if (summary->pendingBranches > 0) return save_cards_output(staged.size(), *summary);
        // With nothing staged on a map that already has cards, finishing is a valid result: the
        // project is returned unchanged with 0 new cards. An empty map goes on to the apply step
        // instead.
        if (staged.empty() && !stage.emptyMap) {
            finished = StageOutcome{*stage.project, stage.existingLevels, 0, 0};
            return Value{{"finished", true}};
        }
        // The staged cards are copied, not moved, so a draft that fails to apply is still in the
        // workspace for the next round.
        auto applied = apply_staged(stage, round, staged);
        if (!applied) return failed(applied.error());
        finished = StageOutcome{std::move(applied->project), applied->levels, staged.size(), 0};
        return Value{{"finished", true}};
    }
    return failed(Error(std::string(kUnknownTool)));
}

// The last two rounds are final, except that a deep run of several rounds never starts with one.
// With 2 rounds, an ordinary run has both final, while a deep run has only the second; with 10,
// both kinds have rounds 9 and 10 final. A single round is final in either case.
bool is_final_round(std::uint64_t remaining, std::uint64_t rounds, bool deep_research) {
    return remaining <= 2 && (!deep_research || remaining < rounds || rounds == 1);
}

// What every round's request shares, made once a stage: the usage target, and the compact
// texts of the conversation, which only grows during the stage, and of the tools.
struct RequestParts {
    ai::UsageTarget target;
    // Entry i is the text of conversation[i], so items already sent must not be edited, removed or
    // reordered during the stage.
    std::vector<std::string> items;
    std::vector<std::string> tools;
    std::vector<std::string> finalTools;
};

std::vector<std::string> compact_texts(std::span<const Value> values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const Value& value : values) texts.push_back(ai::compact(value));
    return texts;
}

// The round's answer items from the model.
Result<std::vector<Value>> run_round(ResearchStage& stage, bool final_round, RequestParts& parts) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= stage.deadline) return Error(std::string(kResearchTimedOut));
    // A round cut by the deadline ends just after it, so that its failure reads as the deadline's
    // (the transport counts whole milliseconds).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stage.deadline - now) + std::chrono::milliseconds(1);
    ai::ToolRequest request;
    // The shorter limit wins: with 200 seconds left the round gets 150 seconds, with exactly 40
    // left it gets 40.001.
    request.timeout = std::min<std::chrono::nanoseconds>(kRoundLimit, left);
    request.model = stage.model;
    request.effort = stage.effort;
    request.instructions = stage.instructions;
    const std::vector<Value>& conversation = *stage.conversation;
    // Only items added since the last request are turned into text: with 5 texts kept and 8 items
    // in the conversation, items 5, 6 and 7 are appended.
    for (std::size_t i = parts.items.size(); i < conversation.size(); ++i)
        parts.items.push_back(ai::compact(conversation[i]));
    request.items = conversation;
    request.item_texts = parts.items;
    // The tools and their texts must be picked by the same condition, or the texts would describe
    // another list.
    request.tools = final_round ? stage.finalTools : stage.tools;
    request.tool_texts = final_round ? parts.finalTools : parts.tools;
    request.preview_tool = "save_cards";
    request.max_output_tokens = kRoundOutputTokens;
    // Progress the model reports moves the bar as soon as its call is complete, not when the
    // round's answer ends; the dispatch reports it again, which the reporter drops as a repeat.
    ai::ToolPreview preview{.reset =
                                [&] {
                                    if (stage.preview) stage.preview->reset();
                                },
                            .push =
                                [&](std::string_view piece) {
                                    if (stage.preview) stage.preview->push(piece);
                                },
                            .finished =
                                [&](const ai::ToolCall& call) {
                                    if (call.name == "report_progress")
                                        (void)report_progress(*stage.progress, call.arguments);
                                }};
    auto turn = ai::run_assistant_turn({}, *stage.transport, stage.connection, parts.target, request, preview);
    // A round cut by the stage's deadline is the deadline's failure, whatever the transport said.
    if (std::chrono::steady_clock::now() >= stage.deadline) return Error(std::string(kResearchTimedOut));
    if (!turn) return std::move(turn).error();
    auto* items = std::get_if<std::vector<Value>>(&*turn);
    if (!items) return Error(std::string(kResearchTimedOut));
    return std::move(*items);
}

}  // namespace

std::vector<StagedCard> ready_cards(const StageSummary& summary, const std::vector<StagedCard>& staged) {
    std::vector<StagedCard> out;
    for (const StagedCard& card : staged) {
        if (!summary.ready.contains(card.card.id)) continue;
        StagedCard copy = card;
        // Drops a dependency only when it names a staged card that is not ready; an id that is not
        // staged, such as one of a card already on the map, stays. With a and b ready and c staged
        // but not ready, a card depending on b, c and m keeps b and m.
        std::erase_if(copy.card.dependsOn, [&](const std::string& id) {
            return !summary.ready.contains(id) &&
                   std::ranges::any_of(staged, [&](const StagedCard& other) { return other.card.id == id; });
        });
        out.push_back(std::move(copy));
    }
    return out;
}

Result<StageOutcome> run_research_stage(ResearchStage& stage) {
    RoundState round;
    auto& conversation = *stage.conversation;
    RequestParts parts{{ai::credential_key(stage.connection.secret), stage.usage},
                       {},
                       compact_texts(stage.tools),
                       compact_texts(stage.finalTools)};
    auto& fallback = *stage.fallbackDraft;
    // The counter is unsigned, so the loop must stop at 1 and not test for a negative value. With
    // 0 rounds the body is skipped and the error at the end is returned.
    for (std::uint64_t remaining = stage.rounds; remaining >= 1; --remaining) {
        round.lastError.reset();
        round.cardsChanged = false;
        const bool final_round = is_final_round(remaining, stage.rounds, stage.deepResearch);
        if (final_round) {
            stage.progress->report(95, kAssemblingCards);
            // Without a fallback the model is told to deliver its cards now, again in the second
            // final round if there is still none. With a fallback, only the tool list and the
            // progress message change.
            if (!fallback)
                conversation.push_back(user_message(std::string(
                    prompts::prompt_section(stage.singleCard ? "research_stage_single" : "research_stage_now"))));
        }
        // A failed round ends the stage here. A fallback kept earlier stays with the caller.
        std::vector<Value> items = TRY(run_round(stage, final_round, parts));
        if (stage.preview) stage.preview->flush();

        std::vector<ai::ToolCall> calls;
        for (const Value& item : items) {
            // Other items are not run as calls, but they still join the conversation below with
            // the rest of the answer.
            if (!ai::is_text(ai::at(item, "type"), "function_call")) continue;
            auto call = ai::read_tool_call(item);
            // A call that cannot be read ends the stage, unlike a tool that fails, whose error is
            // answered.
            if (!call) return std::move(call).error().context(std::string(kInvalidToolCall));
            calls.push_back(*call);
        }
        if (calls.empty()) return Error(std::string(kNoToolCalls));
        // Finishing must run after the other calls, so that cards saved in the same answer are
        // staged before the branches are checked. The order of the others is kept: finish, save A,
        // save B becomes save A, save B, finish.
        std::ranges::stable_partition(calls, [](const ai::ToolCall& c) { return c.name != "finish_research"; });

        std::vector<Value> outputs;
        for (const ai::ToolCall& call : calls) {
            std::optional<StageOutcome> finished;
            Value output = dispatch(stage, round, call, finished);
            // A finished stage returns at once, before this round's items and outputs reach the
            // conversation.
            if (finished) return std::move(*finished);
            Value item = Value::object();
            item["call_id"] = std::string(call.call_id);
            item["output"] = json::to_text(output);
            item["type"] = "function_call_output";
            outputs.push_back(std::move(item));
        }
        // The calls ran in their partitioned order, so the outputs are arranged against the
        // model's own items before both are appended.
        order_tool_outputs(items, outputs);
        for (Value& item : items) conversation.push_back(std::move(item));
        for (Value& item : outputs) conversation.push_back(std::move(item));

        // End of the round: a complete draft ends the stage; a partial one is kept for the run.
        auto& staged = stage.workspace->staged;
        // Rounds that only read or reported leave the draft as it was, so there is nothing new to
        // check.
        if (!round.cardsChanged || staged.empty()) continue;
        // The calls have been answered by this point, so the error reaches the model as a new user
        // message. It is also kept for the final error.
        auto repair = [&](const std::string& message) {
            round.lastError = message;
            conversation.push_back(user_message(prompts::fill_prompt("research_fix_invalid", {{"error", message}})));
        };
        auto summary = check_staged_cards(*stage.plan, staged, round.completedLeaves);
        if (!summary) {
            repair(summary.error().message());
            continue;
        }
        std::vector<StagedCard> ready = ready_cards(*summary, staged);
        if (ready.empty()) {
            std::string branches;
            // Names at most 20 open branches, which bounds the message on a wide map.
            for (std::size_t i = 0; i < summary->nextParents.size() && i < 20; ++i)
                branches += (i ? ", " : "") + summary->nextParents[i];
            repair("Добавьте не менее двух карточек с одинаковым parentId. Первые ветки: " + branches);
            continue;
        }
        // A partial draft is applied too, as a test: it becomes a fallback only if it fits the
        // project, and the applied copy is then discarded.
        auto applied = apply_staged(stage, round, ready);
        if (!applied) {
            repair(applied.error().message());
            continue;
        }
        if (summary->pendingBranches > 0) {
            // A later partial draft replaces the kept one unless it is smaller: with 6 cards kept,
            // 5 are ignored and another 6 take over.
            if (!fallback || ready.size() >= fallback->cards.size()) {
                // Counted before the move on the next line empties the vector.
                const std::uint64_t count = ready.size();
                fallback = FallbackDraft{std::move(ready), summary->pendingBranches};
                stage.progress->set_counts(count, files_read(stage));
            }
            continue;
        }
        return StageOutcome{std::move(applied->project), applied->levels, ready.size(), 0};
    }
    // Running out of rounds is an error even when a fallback was kept. The first text needs a
    // failure in the last round, since earlier ones were reset; otherwise the second tells how
    // much was read.
    if (round.lastError)
        return Error("За " + std::to_string(stage.rounds) +
                     " шагов не удалось сохранить новые карточки. Ошибка проверки: " + *round.lastError);
    return Error("За " + std::to_string(stage.rounds) + " шагов модель прочитала " + std::to_string(files_read(stage)) +
                 " файлов и не предложила новых карточек для сохранения.");
}

}  // namespace mirrowlane::research
