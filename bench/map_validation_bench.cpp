// Validating and checking a large map, against reading the same map's text into records.
//
// The map is generated valid from a fixed seed: 5,000 cards in a tree, with card links,
// sources whose excerpts match their fragment digests, a dependency order and relations.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "core/base/sha256.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/map_file.hpp"
#include "core/model/validation.hpp"

namespace {

using namespace mirrowlane;

constexpr std::size_t kCards = 5000;
// The compact text is sized against the same limit that map files have, so the timings are for a
// map close to the largest.
constexpr std::size_t kTargetBytes = model::kMapFileLimit;
constexpr double kValidateTarget = 2.0;

// Repeatable scrambling with no state: the same card number gives the same result in every run,
// and the unsigned multiplication wraps by design.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// Zero padding keeps ids equally long for numbers up to 99,999: 42 becomes c00042.
std::string card_id(std::size_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "c%05zu", i);
    return buf;
}

// `body_bytes` is a lower bound for each body, not an exact size; 0 leaves just the opening, the
// child links and the code block. Ids follow from card numbers, so a card can name one that is not
// built yet.
model::Project generate(std::size_t body_bytes) {
    model::Project p;
    p.projectId = "bench";
    p.title = "Карта для проверки";
    p.rootCardId = card_id(0);
    p.cards.reserve(kCards);
    for (std::size_t i = 0; i < kCards; ++i) {
        model::Card c;
        c.id = card_id(i);
        c.title = "Карточка номер " + std::to_string(i) + " — модуль";
        std::string body = "## Обзор\n\nЭтот модуль *читает* и **пишет** карты. ";
        // A tree: card i links its children 4i+1 .. 4i+4 from its body.
        for (std::size_t k = 4 * i + 1; k <= 4 * i + 4 && k < kCards; ++k)
            body += "См. [часть " + std::to_string(k) + "](card:" + card_id(k) + "). ";
        body += "\n\n```cpp\nint main() { return 0; }\n```\n\n";
        while (body.size() < body_bytes) body += "Текст описания с `кодом` и ссылкой на [сайт](https://example.org). ";
        c.body = std::move(body);
        // A grid 400 cards wide: card 4999 is in column 199, row 12, at 59700, 2400.
        c.position =
            model::Position{static_cast<std::int32_t>(i % 400) * 300, static_cast<std::int32_t>(i / 400) * 200, false};
        if (i % 3 == 0) {
            c.layerTitle = "Слой " + std::to_string(i % 7);
            c.layerIcon = "git-branch";
        }
        // The bound keeps the target inside the map: the last card with a relation is 4992,
        // pointing to 4999.
        if (i + 7 < kCards && i % 2 == 0)
            c.relations.push_back(
                model::Relation{card_id(i + 7), model::RelationKind::flow, model::Direction::forward, "вызывает"});
        for (int s = 0; s < 3; ++s) {
            std::string excerpt = "fn part_" + std::to_string(i) + "_" + std::to_string(s) + "() {\n    work();\n}";
            model::Source src;
            src.path = "src/module_" + std::to_string(i % 500) + "/file_" + std::to_string(s) + ".rs";
            src.sha256 = sha256_hex(src.path);
            src.startLine = 10 + static_cast<std::uint64_t>(s) * 5;
            // The excerpt has three lines, so the range spans three: for s = 1 it is 15 to 17.
            src.endLine = *src.startLine + 2;
            // Both digests must be taken before the excerpt is moved into the source below. The
            // anchor covers the first line without its newline.
            src.fragmentSha256 = sha256_hex(excerpt);
            src.fragmentAnchor = sha256_hex(std::string_view(excerpt).substr(0, excerpt.find('\n')));
            src.excerpt = std::move(excerpt);
            c.sources.push_back(std::move(src));
        }
        if (i > 0) {
            // The remainder is below i, so a card depends only on an earlier one and no cycle can
            // form. Card 0 is left out, as there is nothing before it and the modulo would divide
            // by zero.
            std::size_t dep = mix(i) % i;
            c.dependsOn.push_back(card_id(dep));
            c.dependencyHashes[card_id(dep)] = sha256_hex(card_id(dep));
        }
        p.cards.push_back(std::move(c));
    }
    return p;
}

struct Corpus {
    model::Project project;
    std::string text;
};

// Built once, on the first call, and kept until exit, so the views and references the benchmarks
// take stay valid.
const Corpus& corpus() {
    static const Corpus c = [] {
        // Size the bodies so the compact text lands just under the limit.
        // Each body overshoots its size by at most one sentence, hence the margin.
        std::size_t bare = model::project_to_json(generate(0)).size();
        // The filler sentence is 100 bytes in UTF-8, so a body passes its size by at most 99,
        // which the 100 taken off covers. The arithmetic is unsigned: the bare text must stay well
        // below the target or the result wraps.
        std::size_t body = (kTargetBytes - bare) / kCards - 100;
        Corpus made{generate(body), {}};
        made.text = model::project_to_json(made.project);
        // Stops here if the map is rejected, since the benchmarks would otherwise time a failing
        // validation.
        if (auto ok = model::validate_project(made.project); !ok) {
            std::fprintf(stderr, "generated map is not valid: %s\n", ok.error().joined().c_str());
            std::abort();
        }
        return made;
    }();
    return c;
}

void BM_ReadMap(benchmark::State& state) {
    const std::string_view text = corpus().text;
    for (auto _ : state) {
        auto project = model::read_project(text);
        benchmark::DoNotOptimize(project);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ValidateMap(benchmark::State& state) {
    const model::Project& project = corpus().project;
    for (auto _ : state) {
        // Every body as if new: the links remembered from the last round would hide their parse.
        state.PauseTiming();
        model::forget_card_links();
        model::forget_validated_cards();
        state.ResumeTiming();
        auto ok = model::validate_project(project);
        benchmark::DoNotOptimize(ok);
    }
    // Validation works on records, but counting the text's bytes makes its throughput comparable
    // with the reading benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().text.size()));
}

void BM_ParseMapFile(benchmark::State& state) {
    const std::string_view text = corpus().text;
    for (auto _ : state) {
        state.PauseTiming();
        model::forget_card_links();
        model::forget_validated_cards();
        state.ResumeTiming();
        auto project = model::parse_project_file(text);
        benchmark::DoNotOptimize(project);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ReadMap)->Unit(benchmark::kMillisecond);
// Process CPU time includes work done on other threads, which the main thread's CPU time alone
// would miss.
BENCHMARK(BM_ValidateMap)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ParseMapFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Building the corpus here, before the benchmarks run, keeps generation out of the first one's
    // timing.
    const Corpus& c = corpus();
    std::printf("map: %zu cards, %zu bytes of compact JSON\n", c.project.cards.size(), c.text.size());
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "validate/read", "BM_ValidateMap", "BM_ReadMap", kValidateTarget);
    benchmark::Shutdown();
    return 0;
}
