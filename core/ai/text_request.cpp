/*
 * Sends one prompt with a JSON Schema and returns the model's answer text. request_text chooses
 * the path by connection kind. OpenAI connections go through stream_responses into a
 * ResponsesTextStream, which gathers the text deltas and gives the answer in finish() once the
 * exchange is over. The other kinds build their body with the provider's wire adapter and read one
 * whole answer or, with a sink set, a stream; both ways end in check_json_answer. The OpenAI path
 * sends the schema as a strict format in the body and does not check the answer against it here.
 */
#include "core/ai/text_request.hpp"

#include "core/ai/event_scan.hpp"
#include "core/ai/exchange.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/answers.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/providers/wire.hpp"
#include "core/ai/responses.hpp"
#include "core/base/text.hpp"
#include "core/json/schema.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

constexpr std::string_view kFence = "```";
constexpr std::string_view kNoText = "В ответе OpenAI отсутствует текст";
constexpr std::string_view kOffFormat = "Модель вернула ответ вне формата карточек";

// The model's text without white space and one Markdown code fence around it.
std::string_view clean_answer(std::string_view text) {
    text = trim_white_space(text);
    bool removed = false;
    // The longer fence is tested first, because the bare one matches it too and would leave "json"
    // in front of the answer. The counts 7 and 3 are the lengths of the two fences.
    if (text.starts_with("```json")) {
        text.remove_prefix(7);
        removed = true;
    } else if (text.starts_with(kFence)) {
        text.remove_prefix(3);
        removed = true;
    }
    // A closing fence is cut only after an opening one. "```json\n{}\n```" becomes "\n{}\n" and
    // then "{}", while "{}```" keeps its ticks and fails as JSON later.
    if (removed && text.size() >= 3 && text.ends_with(kFence)) text.remove_suffix(3);
    return trim_white_space(text);
}

Result<std::string> check_json_answer(ApiProvider provider, std::string_view text, std::string_view schema_text) {
    std::string_view cleaned = clean_answer(text);
    // The size is taken after cleaning, so a fence and outer white space do not count towards the
    // limit.
    if (cleaned.empty() || cleaned.size() > kMaxAnswerText)
        return Error(std::string(display_name(provider)) + " не вернул полный ответ");
    auto answer = json::parse_value(cleaned);
    if (!answer) return std::move(answer).error().context(std::string(kOffFormat));
    // A schema that does not parse or compile returns its own error, so a mistake in the request
    // is not blamed on the model's format.
    auto schema_doc = TRY(json::parse_value(schema_text));
    auto schema = TRY(json::Schema::compile(schema_doc));
    if (schema.first_violation(*answer)) return Error(std::string(kOffFormat));
    // The model's own text is returned, not a rewritten value, so its key order and spacing
    // survive.
    return std::string(cleaned);
}

bool is_json_content_type(const ResponseHead& head) {
    const std::string* type = head.header("Content-Type");
    // Matching the start accepts parameters after the type, as in "application/json;
    // charset=utf-8".
    return type != nullptr && is_visible_header_value(*type) && type->starts_with("application/json");
}

Result<std::string> request_responses(const TextRequest& r, std::stop_token stop) {
    Value body = TRY(responses_json_body(r.kind, r));
    // The name is read back from the finished body, so usage records and messages carry the model
    // that is actually sent.
    const std::string model = TRY(responses_model(body));
    const bool chatgpt = r.kind == ConnectionKind::chatgpt;
    // An empty sink becomes a null pointer, because calling an empty std::function throws; the
    // stream tests the pointer before each call.
    ResponsesTextStream stream(chatgpt, model, &r.target, r.sink ? &r.sink : nullptr);
    TRY(stream_responses({r.client, chatgpt, r.secret, r.time_limit, &r.target}, body, model, stop,
                         [&](std::string_view chunk) { return stream.feed(chunk); }));
    return stream.finish();
}

Result<std::string> request_provider(const TextRequest& r, std::stop_token stop) {
    // A Google session uses the Gemini family whatever r.provider says.
    ApiProvider provider = r.kind == ConnectionKind::google_session ? ApiProvider::gemini : r.provider;
    std::string system = r.instructions + "\n\nReturn only one JSON object matching this schema.\n" + r.schema;
    Value conversation[] = {Value{{"role", "user"}, {"content", r.prompt}}};
    Value body = build_request_body(provider, r.model, r.effort, system, conversation, r.max_output_tokens);
    const WireAdapter& wire = adapter_for(wire_family(provider));
    wire.ask_for_json(body);
    std::string path = TRY(ai_endpoint_path(provider, r.model));
    RequestCredential credential{r.secret, std::nullopt};
    if (r.kind == ConnectionKind::google_session) credential.quota_project = r.quota_project;
    // Stays unset when the body has no "model" text.
    std::optional<std::string> model;
    if (const std::string* m = text_of(at(body, "model"))) model = *m;

    if (!r.sink) {
        Value answer = TRY(send_ai_request(*r.client, stop, r.target, provider, path, credential, body, r.time_limit));
        return check_json_answer(provider, response_text(provider, answer), r.schema);
    }

    // The adapter gets both path and body to adjust, so this must come before the request is built
    // from them.
    wire.ask_for_stream(path, body);
    HttpRequest request = TRY(ai_request_builder(provider, "POST", path, credential));
    request.headers.push_back({"Accept", "text/event-stream"});
    set_json_body(request, body);
    request.time_limit = r.time_limit;

    std::string name(display_name(provider));
    std::optional<Error> failure;
    bool whole_json = false, done = false;
    std::string json_body, text;
    SseBuffer buffer;
    auto outcome = run_exchange(
        *r.client, request, stop,
        [&](const ResponseHead& head) {
            record_rate_limit_headers(provider, head, model, r.target);
            // A status mapped to a failure is settled from the head, and answering false leaves
            // the body unread.
            failure = map_ai_http_status(provider, head);
            // A provider may answer a stream request with one plain JSON body, so the content type
            // decides how the chunks are read.
            whole_json = is_json_content_type(head);
            return !failure;
        },
        [&](std::string_view chunk) {
            if (whole_json) {
                if (json_body.size() + chunk.size() > kMaxJsonAnswer) {
                    failure = Error(std::string(kAnswerTooLarge));
                    return false;
                }
                json_body.append(chunk);
                return true;
            }
            auto fed = buffer.feed(chunk, [&](std::string_view data) -> Result<bool> {
                Value event = TRY(parse_sse_event(data));
                // A null "error" member is taken as no error; any other value ends the stream.
                if (auto e = event.find("error"); event.is_object() && e != event.end() && !e->is_null())
                    return Error("Поток " + name + " прерван");
                TextEvent parsed = TRY(parse_stream_text_event(provider, event));
                for (std::string_view piece : parsed.pieces) {
                    // Checked before the append, so a piece that would cross the limit reaches
                    // neither the text nor the sink.
                    if (text.size() + piece.size() > kMaxAnswerText) return Error(std::string(kAnswerTooLarge));
                    text += piece;
                    r.sink(piece);
                }
                // Answering true even after the last event lets the rest of this chunk be read;
                // the exchange stops once the chunk is done.
                if (parsed.done) done = true;
                return true;
            });
            if (!fed) {
                failure = std::move(fed).error();
                return false;
            }
            return !done;
        });
    if (!outcome.transport) {
        if (!outcome.head_received) return ai_connection_error(provider, std::move(outcome.transport).error());
        // If a callback has already noted a failure, that reason is more exact than the
        // transport's and is returned below.
        if (!failure) return std::move(outcome.transport).error();
    }
    if (failure) return std::move(*failure);
    if (whole_json) {
        auto answer = json::parse_value(json_body);
        if (!answer) return std::move(answer).error().context(std::string(kAnswerInvalid));
        text = response_text(provider, *answer);
        // The whole answer goes to the sink in one piece, so the preview is filled without a
        // stream too.
        r.sink(text);
    } else if (!done) {
        // Without the end mark the text may be cut off, so it is refused before its content is
        // looked at.
        return Error("Поток " + name + " завершился без полного ответа");
    }
    // Text already shown through the sink can still fail here, so a preview is provisional until
    // the request returns.
    return check_json_answer(provider, text, r.schema);
}

}  // namespace

Result<json::Value> responses_json_body(ConnectionKind kind, const TextRequest& request) {
    // The schema is embedded as a value, so schema text that is not JSON fails before anything is
    // sent.
    Value schema = TRY(json::parse_value(request.schema));
    Value input = Value::array({Value{{"role", "user"}, {"content", request.prompt}}});
    Value body = responses_body(kind, request.model, request.effort, request.instructions, std::move(input),
                                request.max_output_tokens);
    body["text"] = Value{{"format", Value{{"type", "json_schema"},
                                          {"name", request.schema_name},
                                          {"strict", true},
                                          {"schema", std::move(schema)}}}};
    return body;
}

ResponsesTextStream::ResponsesTextStream(bool chatgpt, std::string model, const UsageTarget* target,
                                         const TextSink* sink)
    : sink_(sink),
      events_(
          chatgpt, std::move(model), target,
          [this](std::string_view type, const Value& event) -> Result<void> {
              // Deltas come here only when the glance below declined them. Both ways end in
              // take_delta, so the limit and the sink work alike.
              if (type != "response.output_text.delta") return {};
              const std::string* delta = text_of(at(event, "delta"));
              if (delta == nullptr) return Error(std::string(kNoText));
              return take_delta(*delta);
          },
          // Text deltas are read without building a value.
          [this](std::string_view data) -> std::optional<Result<void>> {
              auto glance = glance_event(data, scratch_);
              if (!glance || glance->type != "response.output_text.delta") return std::nullopt;
              if (!glance->has_delta) return Error(std::string(kNoText));
              // The delta is used up at once, since scratch_ is lent again for the next event.
              return take_delta(glance->delta);
          }) {}

Result<void> ResponsesTextStream::take_delta(std::string_view delta) {
    // The limit counts bytes and is inclusive: with 2097150 gathered, a delta of 2 fits and one of
    // 3 fails.
    if (text_.size() + delta.size() > kMaxAnswerText) return Error("Ответ OpenAI слишком большой");
    text_ += delta;
    if (sink_) (*sink_)(delta);
    return {};
}

Result<bool> ResponsesTextStream::feed(std::string_view chunk) { return events_.feed(chunk); }

Result<std::string> ResponsesTextStream::finish() {
    const Value output = TRY(events_.output());
    // When no delta came, the text is taken from the completed output and shown in one piece. Once
    // deltas have come, they are the answer and the output's text is not compared with them.
    if (text_.empty()) {
        text_ = content_text(output);
        if (sink_ && !text_.empty()) (*sink_)(text_);
    }
    // The size is tested again because text taken from the output has not passed through
    // take_delta.
    if (trim_white_space(text_).empty() || text_.size() > kMaxAnswerText)
        return Error("OpenAI не вернул текст результата");
    // The text is moved out, so finish() is meant for one call.
    return std::move(text_);
}

Result<std::string> request_text(const TextRequest& request, std::stop_token stop) {
    if (request.client == nullptr) invariant_failed("HTTP transport of a model request");
    if (request.kind == ConnectionKind::openai_key || request.kind == ConnectionKind::chatgpt)
        return request_responses(request, stop);
    return request_provider(request, stop);
}

}  // namespace mirrowlane::ai
