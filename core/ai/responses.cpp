/*
 * Posts one request to the Responses endpoint and turns the event stream that answers it into
 * either the completed output or an error. stream_responses runs the HTTP side: it records usage
 * from the head, sets a failed status's body apart and passes the chunks of a 2xx answer to the
 * caller's feed. ResponsesEvents is made to sit behind that feed: it joins chunks into events,
 * acts on each by its type and keeps the output of the completed one. Callers check the result of
 * stream_responses first and ask output() second, because an exchange can end without an error and
 * still have brought no completed event.
 */
#include "core/ai/responses.hpp"

#include "core/ai/exchange.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/catalog.hpp"
#include "core/ai/text_request.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

constexpr std::string_view kNoConnection = "Не удалось связаться с OpenAI";

// An error answer's body, read up to a limit, for its error object.
Value error_object(std::string_view body) {
    // A body that is not JSON gives a default value instead of a second error, so the caller can
    // still report the status.
    auto parsed = json::parse_value(body);
    if (!parsed) return Value();
    return at(*parsed, "error");
}

}  // namespace

ResponsesEvents::ResponsesEvents(bool chatgpt, std::string model, const UsageTarget* target, Hook other, Glance glance)
    : chatgpt_(chatgpt),
      model_(std::move(model)),
      target_(target),
      other_(std::move(other)),
      glance_(std::move(glance)) {}

Result<bool> ResponsesEvents::event(std::string_view data) {
    if (glance_) {
        if (auto glanced = glance_(data)) {
            // A successful glance returns true and so cannot end the stream. It must leave
            // response.completed to the parse below, or output_ would stay unset.
            TRY(std::move(*glanced));
            return true;
        }
    }
    Value event = TRY(parse_sse_event(data));
    const std::string* type = text_of(at(event, "type"));
    if (type == nullptr) return true;
    if (*type == "codex.rate_limits") {
        if (chatgpt_ && target_) {
            auto windows = parse_rate_limit_event(event);
            // Windows are stored only when some were read, so an event without them leaves the
            // earlier record alone.
            if (!windows.empty()) store_provider_usage(*target_, std::move(windows));
        }
    } else if (*type == "error") {
        // The status is 0 because the failure arrived inside the stream, not as an HTTP status.
        // Here the event itself is passed as the error, while response.failed keeps its error
        // object under "response".
        return openai_error_message(chatgpt_, 0, event, model_);
    } else if (*type == "response.failed") {
        return openai_error_message(chatgpt_, 0, at(at(event, "response"), "error"), model_);
    } else if (*type == "response.incomplete") {
        return Error("OpenAI не успел завершить генерацию");
    } else if (*type == "response.completed") {
        const Value& output = at(at(event, "response"), "output");
        // A completed response without an output array still counts as completed, with an empty
        // array, so callers can iterate over output() without checking its type.
        output_ = output.is_array() ? output : Value::array();
        return false;
    } else if (other_) {
        TRY(other_(*type, event));
    }
    return true;
}

Result<bool> ResponsesEvents::feed(std::string_view chunk) {
    TRY(buffer_.feed(chunk, [&](std::string_view data) { return event(data); }));
    // The buffer does not report why it stopped, so completion is read from output_, which stays
    // set for later calls.
    return output_.has_value();
}

Result<json::Value> ResponsesEvents::output() const {
    if (!output_) return Error("Ответ OpenAI завершился без подтверждения результата");
    return *output_;
}

Result<std::string> responses_model(const json::Value& body) {
    const std::string* model = text_of(at(body, "model"));
    if (model == nullptr) return Error("В запросе OpenAI отсутствует модель");
    return *model;
}

Result<void> stream_responses(const ResponsesExchange& exchange, const json::Value& body, std::string_view model,
                              std::stop_token stop, const std::function<Result<bool>(std::string_view chunk)>& feed) {
    return stream_responses(exchange, compact(body), model, std::move(stop), feed);
}

// `model` only labels usage records and error messages. The body is not checked against it, so the
// caller must pass the name the body carries.
Result<void> stream_responses(const ResponsesExchange& exchange, std::string body_text, std::string_view model,
                              std::stop_token stop, const std::function<Result<bool>(std::string_view chunk)>& feed) {
    HttpRequest request;
    request.method = "POST";
    request.url = provider_url(ApiProvider::openai, "/v1/responses");
    request.headers.push_back(TRY(bearer_header(exchange.secret)));
    request.headers.push_back({"Accept", "text/event-stream"});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body_text);
    request.time_limit = exchange.time_limit;

    const std::string model_name(model);
    std::uint16_t status = 0;
    std::string error_body;
    std::optional<Error> failure;
    bool done = false;
    auto outcome = run_exchange(
        *exchange.transport, request, stop,
        [&](const ResponseHead& head) {
            status = head.status;
            if (exchange.target) {
                if (exchange.chatgpt) {
                    auto windows = usage_windows(head);
                    if (!windows.empty()) store_provider_usage(*exchange.target, std::move(windows));
                } else {
                    record_rate_limit_headers(ApiProvider::openai, head, model_name, *exchange.target);
                }
            }
            return !stop.stop_requested();
        },
        [&](std::string_view chunk) {
            if (stop.stop_requested()) return false;
            if (status < 200 || status > 299) {
                // The chunk that would cross the limit is left out whole and reading ends. The
                // status is still reported, from whatever part of the body was gathered.
                if (error_body.size() + chunk.size() > kMaxErrorBody) return false;
                error_body.append(chunk);
                return true;
            }
            auto fed = feed(chunk);
            if (!fed) {
                // The callback can answer only true or false, so the reason is kept here and
                // returned after the exchange.
                failure = std::move(fed).error();
                return false;
            }
            done = *fed;
            return !done;
        });
    if (!outcome.head_received) {
        if (!outcome.transport) return std::move(outcome.transport).error().context(std::string(kNoConnection));
        return Error(std::string(kNoConnection));
    }
    // A failed status is reported ahead of a transport error, since its body may have been cut
    // short on purpose above.
    if (status < 200 || status > 299)
        return openai_error_message(exchange.chatgpt, status, error_object(error_body), model);
    if (failure) return std::move(*failure);
    if (!outcome.transport) return std::move(outcome.transport).error().context("Ответ OpenAI прервался");
    // A stream that closed early without a completed event also gets here; output() is what tells
    // the two apart.
    return {};
}

}  // namespace mirrowlane::ai
