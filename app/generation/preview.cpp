/*
 * Turns an answer that arrives in pieces into JSON previews for a channel, and builds the progress
 * payload. push gathers text and calls flush, which rereads the fields from all the text so far
 * and sends them if they changed. reset clears both for the next answer.
 */
#include "app/generation/preview.hpp"

#include "app/generation/preview_field.hpp"
#include "core/base/text.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::app {

std::string preview_payload_json(const PreviewPayload& payload) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("title");
    if (payload.title) w.string(*payload.title);
    else w.null();
    w.key("body");
    w.string(payload.body);
    w.end_object();
    return out;
}

std::string progress_event_json(const ProgressEvent& event) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("percent");
    w.integer(unsigned{event.percent});
    w.key("message");
    w.string(event.message);
    w.key("cards");
    w.integer(event.cards);
    w.key("files");
    w.integer(event.files);
    w.end_object();
    return out;
}

PreviewSink::PreviewSink(platform::Channel channel, std::string body_field, Clock clock)
    : channel_(std::move(channel)), body_field_(std::move(body_field)), clock_(std::move(clock)) {}

void PreviewSink::push(std::string_view piece) {
    // A piece that would pass the limit is dropped whole, though a shorter one may still fit: at
    // 262,100 bytes, 100 more are refused but 40 are taken.
    if (text_.size() + piece.size() > kPreviewTextLimit) return;
    text_.append(piece);
    // Text held back here stays in text_ until a later push outside the interval or a direct
    // flush.
    if (last_sent_ && clock_() - last_sent_at_ < kPreviewInterval) return;
    flush();
}

void PreviewSink::flush() {
    auto body = preview_json_string_field(text_, body_field_);
    if (!body || trim_white_space(*body).empty()) return;
    PreviewPayload payload{preview_json_string_field(text_, "title"), std::move(*body)};
    if (last_sent_ && *last_sent_ == payload) return;
    channel_.send_json_text(preview_payload_json(payload));
    last_sent_at_ = clock_();
    last_sent_ = std::move(payload);
}

void PreviewSink::reset() {
    text_.clear();
    last_sent_.reset();
}

}  // namespace mirrowlane::app
