// Reading a 2 MiB registry page of 1,000 servers into listings, against nlohmann::json::parse of
// the same bytes (which only builds a tree). Target: at most 1.5 times its time.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.hpp"
#include "bench/rng.hpp"
#include "core/mcp/registry_page.hpp"

namespace {

constexpr double kTarget = 1.5;
// The benchmark also checks the number of listings against this count, so it must equal the number
// of entries make_page writes.
constexpr std::size_t kServers = 1000;
constexpr std::size_t kPageBytes = 2 * 1024 * 1024;

// Joins `count` words with single spaces; a count of zero gives an empty string. The pool holds no
// quote or backslash, so make_page can put the result into JSON without escaping. The Cyrillic
// words make the text more than plain ASCII, and their entries take more bytes than letters.
std::string words(bench::Rng& rng, std::size_t count) {
    static const char* const pool[] = {"weather", "notes", "files",  "search", "agent", "tools", "calendar",
                                       "issues",  "maps",  "Погода", "данные", "mail",  "chat",  "cloud"};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += pool[rng.next() % (sizeof pool / sizeof *pool)];
    }
    return out;
}

// Entries shaped as the registry sends them: status metadata, remotes with headers and
// variables, packages, icons, and keys the program skips.
std::string make_page() {
    bench::Rng rng(32);
    std::string body = R"({"servers":[)";
    // Integer division: 2,097,152 / 1,000 gives 2,097 bytes for each server, so the entries
    // together come to 152 bytes less than 2 MiB before the wrapping is added.
    std::size_t per_server = kPageBytes / kServers;
    for (std::size_t i = 0; i < kServers; ++i) {
        // The index keeps the names distinct even when the random word repeats, as in
        // io.example.vendor7/maps.
        std::string name = "io.example.vendor" + std::to_string(i) + "/" + words(rng, 1);
        // The comma is part of the entry, so the size measured for padding below counts it too.
        std::string e = i ? "," : "";
        e +=
            R"({"server":{"$schema":"https://static.example.com/schemas/server.schema.json","name":")" + name +
            R"(","title":")" + words(rng, 3) + R"(","description":")" + words(rng, 30) + R"(","version":"1.)" +
            std::to_string(i % 9) + R"(.0","websiteUrl":"https://vendor)" + std::to_string(i) +
            R"(.example.com/docs","repository":{"url":"https://github.com/vendor/server)" + std::to_string(i) +
            R"(","source":"github","id":"R_)" + std::to_string(rng.next() % 100000) +
            R"("},"icons":[{"src":"https://vendor.example.com/icon.png","mimeType":"image/png","theme":"dark"}],)"
            R"("remotes":[{"type":"streamable-http","url":"https://mcp.vendor)" +
            std::to_string(i) +
            R"(.example.com/mcp","headers":[{"name":"Authorization","description":"Bearer token","isRequired":true,"isSecret":true}]},)"
            R"({"type":"sse","url":"https://mcp.vendor)" +
            std::to_string(i) +
            R"(.example.com/{region}/sse","variables":{"region":{"description":"Region","default":"eu"}}}],)"
            R"("packages":[{"registryType":"npm","identifier":"@vendor/server-)" +
            std::to_string(i) +
            R"(","version":"1.0.0","transport":{"type":"stdio"},"environmentVariables":[{"name":"TOKEN","isRequired":true}]}]},)"
            R"("_meta":{"io.modelcontextprotocol.registry/official":{"status":")" +
            (i % 50 == 0 ? "deprecated" : "active") + R"(","publishedAt":"2025-09-01T10:00:00Z","isLatest":true}}})";
        // Pad with a skipped key so every server takes its share of the 2 MiB.
        if (e.size() < per_server) {
            // The ten bytes taken off are the nine of the key's opening text and the closing
            // quote. An entry of 1,500 bytes gets 587 letters, 597 bytes in all, and so ends at
            // 2,097.
            std::string pad = R"(,"_pad":")" + std::string(per_server - e.size() - 10, 'p') + "\"";
            // Goes in just before the last brace, which closes the whole entry, so the key stands
            // beside "server" and "_meta" and not inside either of them.
            e.insert(e.size() - 1, pad);
        }
        body += e;
    }
    body += R"(],"metadata":{"nextCursor":"io.example.vendor999/x:1.0.0","count":1000}})";
    return body;
}

// Built on the first call and then shared, so both benchmarks read the same bytes.
const std::string& page() {
    static const std::string text = make_page();
    return text;
}

// Times both steps from text to listings. The results are destroyed at the end of each iteration,
// so freeing them is timed here just as freeing the tree is in BM_NlohmannParse.
void BM_ReadRegistryPage(benchmark::State& state) {
    const std::string& text = page();
    for (auto _ : state) {
        auto read = mirrowlane::mcp::read_registry_page(text);
        if (!read) {
            state.SkipWithError(read.error().joined().c_str());
            return;
        }
        // The servers are moved out of `read`, which is local to the iteration; the next one
        // parses the text afresh.
        auto listings =
            mirrowlane::mcp::read_registry_entries(std::move(read->servers), "https://registry.example.org");
        // Without this check, entries that were dropped would make the reader look faster than it
        // is.
        if (listings.size() != kServers) {
            state.SkipWithError("a server did not become a listing");
            return;
        }
        benchmark::DoNotOptimize(listings.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRegistryPage)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = page();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // This first call to page() builds the text before a benchmark starts, which keeps make_page
    // out of the timings.
    std::printf("registry page: %zu servers, %zu bytes\n", kServers, page().size());
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must be those of the registered functions, since the reporter files times under
    // them. If one was filtered out or failed, it reports zero seconds and the ratio is printed as
    // not measured. A missed target does not change the exit code.
    bench::print_ratio(reporter, "registry page/nlohmann parse", "BM_ReadRegistryPage", "BM_NlohmannParse", kTarget);
    benchmark::Shutdown();
    return 0;
}
