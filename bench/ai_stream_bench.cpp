// The SSE decoder and the Responses stream reader over a 64 MiB scripted stream of text
// deltas, against memchr finding the line ends of the same bytes in the same run.

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "core/ai/sse.hpp"
#include "core/ai/text_request.hpp"

namespace {

// Just under 64 MiB of text, cut into 16 KiB pieces, makes about 4,096 feed calls per iteration.
constexpr std::size_t kStreamBytes = 64u << 20;
constexpr std::size_t kChunk = 16 * 1024;  // what libcurl hands over at most

// Events shaped like the Responses API's: a type line, one data line, a blank line.
const std::string& stream() {
    static const std::string text = [] {
        // The backslashes survive into the stream as JSON escapes: "step\\n" puts a backslash and
        // an n on the wire, not a line end, so each event keeps exactly three line ends. The
        // Cyrillic word adds multi-byte UTF-8.
        const char* words[] = {"the ", "map ", "\\\"card\\\" ", "shows ", "каждый ", "step\\n", "of ", "it "};
        std::string out;
        out.reserve(kStreamBytes + 1024);
        std::size_t n = 0;
        // One delta event takes under 240 bytes and the closing event under 100, so the 512 spare
        // bytes hold both. The finished text stays below kStreamBytes and never outgrows the
        // reserve.
        while (out.size() < kStreamBytes - 512) {
            out += "event: response.output_text.delta\n";
            out += "data: {\"type\":\"response.output_text.delta\",\"sequence_number\":";
            out += std::to_string(n);
            out += ",\"item_id\":\"msg_68a1f0c2d4e8b9a7\",\"output_index\":0,\"content_index\":0,\"delta\":\"";
            out += words[n % 8];
            out += "\",\"logprobs\":[],\"obfuscation\":\"x7Pq2\"}\n\n";
            ++n;
        }
        // The closing event has an empty output array, so the text itself is found only in the
        // deltas.
        out += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"output\":[]}}\n\n";
        return out;
    }();
    return text;
}

void BM_ResponsesStream(benchmark::State& state) {
    const std::string& s = stream();
    for (auto _ : state) {
        // A new reader for each pass, so no text or half-read line carries over from the one
        // before.
        mirrowlane::ai::ResponsesTextStream reader(false, "gpt-5", nullptr, nullptr);
        for (std::size_t at = 0; at < s.size(); at += kChunk) {
            // substr clamps at the end, so the last piece may be shorter. The cuts ignore event
            // borders, so the reader has to join lines split between two calls.
            auto done = reader.feed(std::string_view(s).substr(at, kChunk));
            if (!done) state.SkipWithError(done.error().joined().c_str());
        }
        auto text = reader.finish();
        if (!text) state.SkipWithError(text.error().joined().c_str());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ResponsesStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SseDecoder(benchmark::State& state) {
    const std::string& s = stream();
    for (auto _ : state) {
        mirrowlane::ai::SseBuffer buffer;
        std::size_t events = 0;
        for (std::size_t at = 0; at < s.size(); at += kChunk) {
            auto fed =
                buffer.feed(std::string_view(s).substr(at, kChunk), [&](std::string_view) -> mirrowlane::Result<bool> {
                    // The handler only counts, which leaves JSON parsing out of this figure and
                    // separates it from BM_ResponsesStream.
                    ++events;
                    return true;
                });
            if (!fed) state.SkipWithError(fed.error().joined().c_str());
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_SseDecoder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memchr(benchmark::State& state) {
    const std::string& s = stream();
    for (auto _ : state) {
        std::size_t lines = 0;
        // Walks the same 16 KiB pieces as the other two, so all three touch the bytes in the same
        // portions.
        for (std::size_t at = 0; at < s.size(); at += kChunk) {
            const char* p = s.data() + at;
            const char* end = p + std::min(kChunk, s.size() - at);
            // When a line end is the last byte of a piece, p equals end, the length is zero and
            // memchr returns null, which ends the inner loop.
            while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                ++lines;
                p = static_cast<const char*>(nl) + 1;
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Calling stream() here builds the static text before the first benchmark starts.
    std::printf("stream of %zu MiB\n", stream().size() >> 20);
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both ratios divide by the one BM_Memchr timing of this run, and the names have to follow the
    // functions registered above.
    bench::print_ratio(reporter, "responses stream/memchr", "BM_ResponsesStream", "BM_Memchr", 4.0);
    bench::print_ratio(reporter, "sse decoder/memchr", "BM_SseDecoder", "BM_Memchr", 4.0);
    benchmark::Shutdown();
    return 0;
}
