/*
 * Has a provider search the web and reduces its answer to joined notes and a short list of
 * distinct, normalised citations. request_web_research chooses the route from the provider's
 * catalog row: a bare search endpoint, a Responses call with a search tool, or the provider's
 * usual request with a tool added. Each route that gets an answer ends in output_citations, which
 * applies the final caps. Answers that are not a Responses output are first put into that form by
 * rewrap.
 */
#include "core/ai/citations.hpp"

#include "core/ai/exchange.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/answers.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/providers/wire_common.hpp"
#include "core/ai/web_url.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/prompts/prompts.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

bool has_visible(const std::string& text) {
    // Untrimmed: any character that is not white space.
    return !trim_white_space(text).empty();
}

// Builds the least that output_citations reads: one item whose content holds one output_text part.
// The item carries no type of its own because the reader does not look at one.
Value rewrap(std::string notes, std::vector<Value> annotations) {
    Value part{{"type", "output_text"}, {"text", std::move(notes)}, {"annotations", Value(std::move(annotations))}};
    return Value::array({Value{{"content", Value::array({std::move(part)})}}});
}

// No model takes part here, so the model and effort of the request go unused. Each search result
// that is kept adds one note and one citation, and output_citations later drops repeated addresses
// while their notes remain.
Result<WebResearch> kimi_search(const HttpTransport& transport, std::stop_token stop, const UsageTarget& target,
                                const WebResearchRequest& r) {
    std::string query;
    // The order matters because the query is cut at 400 characters from the end, so the question
    // is lost before the topic. Blank fields add no space: topic "owls", a blank focus and
    // question "diet" give "owls diet".
    for (std::string_view key : {"topic", "focus", "selection", "question"}) {
        const std::string* t = text_of(at(r.request, key));
        if (t == nullptr || !has_visible(*t)) continue;
        if (!query.empty()) query += ' ';
        query += *t;
    }
    query = std::string(cut_scalars(query, 400));
    // Reached when none of the four fields has visible text; it returns before anything is sent.
    if (query.empty()) return Error("Укажите тему поиска");
    HttpRequest request = TRY(ai_request_builder(r.provider, "POST", "/tools/search_pro", r.credential));
    set_json_body(request, Value{{"text_query", query}, {"limit", 5}, {"timeout_seconds", 30}});
    request.time_limit = std::chrono::seconds(40);
    Value answer = TRY(exchange_json(transport, stop, r.provider, std::move(request), &target, std::nullopt));
    const Value& results = at(answer, "search_results");
    std::vector<std::string> notes;
    std::vector<Value> annotations;
    if (results.is_array()) {
        // The bound of 5 is applied again here, so a longer answer than the requested limit does
        // no harm. Skipped results count towards it too.
        for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
            const Value& e = results[i];
            const std::string* title = text_of(at(e, "title"));
            if (title == nullptr) continue;
            const std::string* url_text = text_of(at(e, "url"));
            auto url = url_text ? parse_web_url(*url_text) : std::nullopt;
            if (!url) continue;
            std::string passage;
            int taken = 0;
            const Value& chunks = at(e, "chunks");
            if (chunks.is_array())
                for (const Value& c : chunks) {
                    const std::string* t = text_of(at(c, "text"));
                    if (t == nullptr) continue;
                    // The count rises only for chunks that have text, so a malformed chunk does
                    // not use up one of the three places. The newline goes before the second and
                    // third pieces, not the first.
                    if (taken++) passage += '\n';
                    passage += *t;
                    if (taken == 3) break;
                }
            // The snippet is only a fallback for results whose chunks gave nothing. Without
            // either, the note is the title and an empty passage.
            if (passage.empty())
                if (const std::string* s = text_of(at(e, "snippet"))) passage = *s;
            notes.push_back(*title + "\n" + std::string(cut_scalars(passage, 2000)));
            annotations.push_back(url_citation(url->href, *title));
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i) joined += "\n\n";
        joined += notes[i];
    }
    return output_citations(rewrap(std::move(joined), std::move(annotations)));
}

}  // namespace

std::string web_research_text(const WebResearch& research) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("notes");
    w.string(research.notes);
    w.key("citations");
    w.begin_array();
    for (const Citation& c : research.citations) {
        w.begin_object();
        w.key("title");
        w.string(c.title);
        w.key("url");
        w.string(c.url);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

// Walks the items and their content parts in order, joining the texts with single newlines. Pieces
// of an unexpected shape are skipped, so an unusable answer yields an empty result and not an
// error; callers that need content must check for it.
WebResearch output_citations(const json::Value& items) {
    WebResearch out;
    if (!items.is_array()) return out;
    for (const Value& item : items) {
        const Value& content = at(item, "content");
        if (!content.is_array()) continue;
        for (const Value& part : content) {
            if (!is_text(at(part, "type"), "output_text")) continue;
            if (const std::string* t = text_of(at(part, "text"))) {
                if (!out.notes.empty()) out.notes += '\n';
                out.notes += *t;
            }
            const Value& annotations = at(part, "annotations");
            if (!annotations.is_array()) continue;
            for (const Value& a : annotations) {
                // Ends only this part's annotations. Later parts still add their text to the
                // notes, and their own annotation loops stop at once.
                if (out.citations.size() >= kMaxCitations) break;
                if (!is_text(at(a, "type"), "url_citation")) continue;
                const std::string* url_text = text_of(at(a, "url"));
                auto url = url_text ? parse_web_url(*url_text) : std::nullopt;
                // The length is measured on the normalised address. One that is too long is
                // dropped whole, since a shortened address would point somewhere else.
                if (!url || url->href.size() > 1024) continue;
                bool seen = false;
                for (const Citation& c : out.citations) seen = seen || c.url == url->href;
                if (seen) continue;
                const std::string* title = text_of(at(a, "title"));
                // A missing or blank title is replaced by the address, so a citation has something
                // to show. The cut to 160 characters then applies to either.
                std::string chosen = title != nullptr && has_visible(*title) ? *title : url->href;
                out.citations.push_back({std::string(cut_scalars(chosen, 160)), url->href});
            }
        }
    }
    // Cut once, after all parts are joined, so the cap covers the separating newlines as well.
    out.notes = std::string(cut_scalars(out.notes, kMaxNotes));
    return out;
}

Result<WebResearch> request_web_research(const HttpTransport& transport, std::stop_token stop,
                                         const UsageTarget& target, const WebResearchRequest& r) {
    const ProviderRow& row = provider_row(r.provider);
    // Leaves before the prompt is built, since the search endpoint takes a plain query. The
    // matching case in the switch below therefore only completes the list of enumerators.
    if (row.web_search == WebSearch::search_endpoint) return kimi_search(transport, stop, target, r);
    std::string prompt(prompts::prompt_section("web_research"));
    Value user{{"role", "user"}, {"content", compact(r.request)}};
    constexpr auto kLimit = std::chrono::seconds(240);
    switch (row.web_search) {
    case WebSearch::unavailable: return Error("Веб-поиск недоступен для этого подключения");
    case WebSearch::responses_tool: {
        Value body{{"model", r.model},
                   {"store", false},
                   {"tools", Value::array({Value{{"type", "web_search"}}})},
                   {"input", Value::array({Value{{"role", "system"}, {"content", prompt}}, user})}};
        // An empty effort leaves the field out of the body altogether.
        if (!r.effort.empty()) body["reasoning"] = Value{{"effort", r.effort}};
        Value answer =
            TRY(send_ai_request(transport, stop, target, r.provider, "/responses", r.credential, body, kLimit));
        return output_citations(at(answer, "output"));
    }
    case WebSearch::search_endpoint:
    case WebSearch::request_tool: break;
    }
    Value items[] = {user};
    Value body = build_request_body(r.provider, r.model, r.effort, prompt, items, 5000);
    // The catalog row keeps the tool as JSON text, which is parsed on each call. A malformed row
    // comes back as an error before anything is sent. The assignment replaces any tools the body
    // already had.
    body["tools"] = Value::array({TRY(json::parse_value(row.web_search_tool))});
    std::string path = TRY(ai_endpoint_path(r.provider, r.model));
    Value answer = TRY(send_ai_request(transport, stop, target, r.provider, path, r.credential, body, kLimit));
    // Text and citations are both taken from the same answer by provider-specific readers, then
    // pass through the same filtering as a Responses output.
    return output_citations(rewrap(response_text(r.provider, answer), adapter_for(row.wire).citations(answer)));
}

}  // namespace mirrowlane::ai
