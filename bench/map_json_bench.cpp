// Reading and writing a large map's compact JSON, against nlohmann::json on the same bytes, and
// reading it against the fastest DOM parsers at hand: simdjson's DOM with every string copied out
// into the same records, and RapidJSON's DOM with its UTF-8 check.
//
// The map is generated from a fixed seed, so every run measures the same text. After the
// benchmarks, the contenders run again in interleaved rounds and their medians are compared.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#if MIRROWLANE_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#if MIRROWLANE_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif

#include "bench/ratio_reporter.hpp"
#include "bench/rng.hpp"
#include "bench/rounds.hpp"
#include "core/base/sha256.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/records.hpp"
#include "core/model/validation.hpp"

namespace {

using namespace mirrowlane;

// Builds one large random map and holds it in three forms, as records, compact text and a parsed
// nlohmann value, which the contenders then read or write. Generator draws everything from one
// Rng, and corpus() builds the three forms on first use and aborts unless the text reads back into
// equal records. The contenders fetch their input through corpus() or a copy of its text, so
// building it stays out of their loops as long as main calls corpus() first. main runs the
// registered benchmarks and compares them by name, then times the readers again through
// bench::Rounds, where the names given to add must match those given to ratio.
constexpr std::size_t kTargetBytes = model::kMapFileLimit;
// Reading into records may cost a little more than a bare parse (it checks every field);
// writing should cost no more than a dump.
constexpr double kReadTarget = 1.5;
// Used only with the registered benchmarks' figures: the rounds in main time reading, not writing.
constexpr double kWriteTarget = 1.0;
// Against the strongest parsers: within 1.5x of simdjson's DOM with the strings copied out, and no
// slower than RapidJSON's DOM that checks UTF-8 as this reader does.
constexpr double kSimdjsonTarget = 1.5;
constexpr double kRapidjsonTarget = 1.0;
constexpr int kRounds = 21;

using bench::Rng;

// The size is spelled out, so a word taken away without lowering the 40 leaves an empty entry that
// can still be picked. All the words are lower-case ASCII, which the capital letter in sentence()
// relies on.
constexpr std::array<std::string_view, 40> kEnglish = {
    "map",    "card",     "reader", "writer", "project", "source", "layer",   "relation", "digest",  "excerpt",
    "module", "function", "build",  "test",   "release", "config", "parser",  "buffer",   "request", "response",
    "cache",  "index",    "query",  "schema", "the",     "a",      "of",      "and",      "to",      "with",
    "from",   "when",     "keeps",  "reads",  "writes",  "checks", "returns", "opens",    "closes",  "stores"};

// Cyrillic letters take two bytes each in UTF-8, so text from this list makes the readers handle
// multi-byte sequences instead of plain ASCII runs.
constexpr std::array<std::string_view, 40> kRussian = {
    "карта",      "карточка",  "модуль",    "функция",  "сборка", "тест",     "выпуск",      "настройка",
    "разбор",     "буфер",     "запрос",    "ответ",    "кэш",    "индекс",   "схема",       "источник",
    "слой",       "связь",     "дайджест",  "отрывок",  "проект", "и",        "в",           "на",
    "с",          "из",        "для",       "когда",    "хранит", "читает",   "пишет",       "проверяет",
    "возвращает", "открывает", "закрывает", "документ", "раздел", "описание", "архитектура", "зависимость"};

// Symbols outside the two alphabets: ★ takes three bytes in UTF-8 and 📁 takes four, so the longer
// sequences occur in the text too.
constexpr std::array<std::string_view, 8> kIcons = {"📁", "⚙️", "🧪", "📄", "🔗", "🗺", "★", "→"};
constexpr std::array<std::string_view, 6> kExtensions = {".md", ".cpp", ".hpp", ".txt", ".json", ".rs"};
// Two of the folders have Cyrillic in them, so paths are not pure ASCII either.
constexpr std::array<std::string_view, 6> kFolders = {"docs",  "src/core", "src/ui",
                                                      "tests", "заметки",  "design/архитектура"};

// Joins pieces by appending; `"literal" + std::string` trips GCC 12's -Wrestrict.
template <class... Parts>
std::string cat(const Parts&... parts) {
    // Each part has to convert to std::string_view, which is why numbers come in through
    // std::to_string. The fold appends the parts from left to right.
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

// Makes the records of the map. The methods share rng_ and ids_: a draw added or removed anywhere
// shifts the values of the draws after it, and so changes the rest of the map, and link() and
// card() pick from ids_, so project() has to fill it before the first card.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    model::Project project() {
        model::Project p;
        p.projectId = uuid();
        p.title = cat("Mirrowlane: ", words(kRussian, 3));
        p.topic = cat("Как устроен ", words(kEnglish, 2));
        // Ids first, so that bodies, relations and dependencies can point forward too.
        std::size_t estimate = kTargetBytes / 4000 + 256;
        // The estimate need not be exact. A target of 8,000,000 bytes would give 8,000,000 / 4000
        // + 256 = 2,256 ids; if the cards need more, the loop below adds them, and if they need
        // fewer, the ids left over can still be picked as targets though no card has them.
        for (std::size_t i = 0; i < estimate; ++i) ids_.push_back(uuid());

        std::size_t bytes = 0;
        // The size is checked before each card, so the last card carries the sum to the target or
        // past it. The fields around the card list are not counted.
        for (std::size_t i = 0; bytes < kTargetBytes; ++i) {
            // Growing ids_ is allowed only here, between cards: card() receives a reference into
            // the vector, and a push_back while it runs could leave that reference dangling.
            if (i == ids_.size()) ids_.push_back(uuid());
            model::Card c = card(ids_[i]);
            std::string text;
            model::write_card_json(c, text);
            // The extra byte stands for the comma between two cards.
            bytes += text.size() + 1;
            p.cards.push_back(std::move(c));
        }
        // The target is above zero, so the loop has made at least one card and front() is valid.
        p.rootCardId = p.cards.front().id;
        return p;
    }

private:
    // Builds a version 4 UUID from 128 random bits: 32 hex digits with dashes before digits 8, 12,
    // 16 and 20, which gives the 8-4-4-4-12 form of 36 characters.
    std::string uuid() {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string s;
        std::uint64_t a = rng_.next(), b = rng_.next();
        for (int i = 0; i < 32; ++i) {
            std::uint64_t word = i < 16 ? a : b;
            // Digits 0 to 15 come from a and 16 to 31 from b, lowest four bits first: digit 17 is
            // bits 4 to 7 of b.
            unsigned nibble = static_cast<unsigned>((word >> ((i % 16) * 4)) & 0xF);
            if (i == 12) nibble = 4;
            // Keeps two random bits and sets the top two to binary 10, so this digit is 8, 9, a or
            // b. A drawn 0xE, for example, gives 8 | 2 = 10, the digit a.
            if (i == 16) nibble = 8 | (nibble & 3);
            if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
            s += kHex[nibble];
        }
        return s;
    }

    template <std::size_t N>
    std::string words(const std::array<std::string_view, N>& vocabulary, std::size_t count) {
        // Each word is drawn on its own, so one can occur twice. The space goes in before every
        // word but the first, which leaves none at the end, and a count of 0 gives an empty
        // string.
        std::string s;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) s += ' ';
            s += rng_.pick(vocabulary);
        }
        return s;
    }

    std::string mixed_words(std::size_t count) {
        // The language is drawn once for the whole phrase, so a phrase stays in one script while
        // neighbouring phrases can differ.
        return rng_.percent(50) ? words(kRussian, count) : words(kEnglish, count);
    }

    // The target can be any id in ids_, including that of a later card or of the card the link
    // stands in.
    std::string link() { return cat("[", mixed_words(rng_.between(1, 3)), "](card:", rng_.pick(ids_), ")"); }

    std::string sentence() {
        // At least four words, so s[0] on the next line exists.
        std::string s = mixed_words(rng_.between(4, 14));
        // Only a to z is changed, so "map" becomes "Map". A Russian word starts with the first
        // byte of a two-byte letter, and changing that byte alone would break the UTF-8.
        s[0] = static_cast<char>(s[0] >= 'a' && s[0] <= 'z' ? s[0] - 'a' + 'A' : s[0]);
        // Values 4 and 5 fall to the default, so about a third of the sentences get no extra. The
        // straight quotes of case 2 have to be escaped in JSON, while the guillemets of case 1 are
        // multi-byte but need no escape.
        switch (rng_.below(6)) {
        case 0: s += cat(" ", link()); break;
        case 1: s += cat(" «", mixed_words(2), "»"); break;
        case 2: s += cat(" \"", words(kEnglish, 2), "\""); break;
        case 3: s += cat(" `", words(kEnglish, 1), "()`"); break;
        default: break;
        }
        s += rng_.percent(85) ? "." : "?";
        return s;
    }

    std::string paragraph() {
        std::string s;
        for (std::size_t i = 0, n = rng_.between(2, 6); i < n; ++i) {
            if (i) s += ' ';
            s += sentence();
        }
        return s;
    }

    // The target is a lower bound in bytes, not characters. Size is checked only between blocks,
    // so the body can pass the target by up to one whole block, and Russian text reaches it with
    // about half as many letters as English.
    std::string body(std::size_t target) {
        std::string s = cat("# ", mixed_words(3), "\n\n");
        while (s.size() < target) {
            // Values 4 to 7 share the default, so about half the blocks are plain paragraphs and
            // the rest is split between headings, lists, code and quotes.
            switch (rng_.below(8)) {
            case 0: s += cat("## ", mixed_words(rng_.between(2, 4)), "\n\n"); break;
            case 1:
                for (std::size_t i = 0, n = rng_.between(2, 5); i < n; ++i)
                    s += cat("- ", link(), " — ", sentence(), "\n");
                s += "\n";
                break;
            case 2:
                // The quotes, line breaks and tab here each become an escape in the JSON, which
                // makes code blocks costlier to read and write than prose.
                s += cat("```cpp\nauto ", words(kEnglish, 1), " = read(\"", words(kEnglish, 1),
                         "\");\n\tif (!ok) return;\n```\n\n");
                break;
            case 3: s += cat("> ", sentence(), "\n\n"); break;
            default: s += paragraph() + "\n\n"; break;
            }
        }
        return s;
    }

    // One or more lines, each closed by a line break and some led by a tab, so an excerpt is never
    // empty.
    std::string excerpt() {
        std::string s;
        for (std::size_t i = 0, n = rng_.between(1, 4); i < n; ++i) {
            s += rng_.percent(30) ? "\t" : "";
            s += sentence();
            s += '\n';
        }
        return s;
    }

    model::Source source() {
        model::Source s;
        s.path = cat(rng_.pick(kFolders), "/", words(kEnglish, 1), "_", std::to_string(rng_.below(100)),
                     rng_.pick(kExtensions));
        if (rng_.percent(40)) s.folderId = uuid();
        // A real digest, but of the path and a random number and not of any file: it only needs
        // the right shape and must not repeat in every source.
        s.sha256 = sha256_hex(cat(s.path, std::to_string(rng_.next())));
        // Line range, fragment digest and excerpt are set together or all left out, so sources
        // occur in both a full and a bare form.
        if (rng_.percent(80)) {
            std::uint64_t start = rng_.between(1, 2000);
            s.startLine = start;
            // The drawn length is added to the start, so the end never comes before it. The range
            // is not tied to the number of lines in the excerpt.
            s.endLine = start + rng_.between(0, 120);
            std::string text = excerpt();
            // The digest has to be taken before the excerpt is moved into the record below, since
            // text no longer holds its value after that.
            s.fragmentSha256 = sha256_hex(text);
            if (rng_.percent(50)) s.fragmentAnchor = cat("#", words(kEnglish, 2));
            s.excerpt = std::move(text);
        }
        return s;
    }

    model::Card card(const std::string& id) {
        model::Card c;
        c.id = id;
        c.title = mixed_words(rng_.between(2, 6));
        c.body = body(rng_.between(600, 4200));
        if (rng_.percent(90)) {
            // The cast to a signed type comes before the subtraction, because an unsigned value
            // would wrap around. A draw of 0 gives x = -4000 and one of 7999 gives 3999, so the
            // numbers in the text carry both signs.
            c.position = model::Position{static_cast<std::int32_t>(rng_.below(8000)) - 4000,
                                         static_cast<std::int32_t>(rng_.below(6000)) - 3000, rng_.percent(15)};
        }
        // The count is drawn in the loop's first part, once. A draw in the condition would give a
        // new limit on every pass.
        for (std::size_t i = 0, n = rng_.below(5); i < n; ++i) {
            model::Relation r;
            r.target = rng_.pick(ids_);
            // The casts rely on the enumerators running from 0 without gaps, three kinds and four
            // directions. A change to either enum has to be carried over here and to kKinds and
            // kDirections.
            r.kind = static_cast<model::RelationKind>(rng_.below(3));
            r.direction = static_cast<model::Direction>(rng_.below(4));
            if (rng_.percent(30)) r.label = mixed_words(2);
            c.relations.push_back(std::move(r));
        }
        if (rng_.percent(10)) {
            c.layerTitle = words(kRussian, 2);
            c.layerIcon = std::string(rng_.pick(kIcons));
        }
        // Children can be absent, present but empty (a draw of 0) or filled, and the check in
        // corpus() needs the reader to keep the first two apart.
        if (rng_.percent(15)) {
            std::vector<std::string> children;
            for (std::size_t i = 0, n = rng_.below(6); i < n; ++i) children.push_back(rng_.pick(ids_));
            c.children = std::move(children);
        }
        if (rng_.percent(10))
            for (std::size_t i = 0, n = rng_.between(2, 5); i < n; ++i) c.sequence.push_back(rng_.pick(ids_));
        for (std::size_t i = 0, n = rng_.below(4); i < n; ++i) c.sources.push_back(source());
        // The second draw happens only when the first one passes; otherwise n is 0 and the card
        // depends on nothing.
        for (std::size_t i = 0, n = rng_.percent(40) ? rng_.between(1, 3) : 0; i < n; ++i) {
            const std::string& dep = rng_.pick(ids_);
            c.dependsOn.push_back(dep);
            // The same id can be picked twice. dependsOn then lists it twice while the map keeps
            // one entry, and since the digest depends only on the two ids, the second write stores
            // the same value.
            c.dependencyHashes[dep] = sha256_hex(cat(dep, c.id));
        }
        if (rng_.percent(12)) {
            model::Question q;
            q.parentId = rng_.pick(ids_);
            q.selection = mixed_words(rng_.between(1, 4));
            if (rng_.percent(50)) q.selectionOccurrence = rng_.below(3);
            // Guillemets, a line break and a tab in one string, so multi-byte text and escapes
            // meet in a short field.
            q.question = cat("Что значит «", q.selection, "»?\nПоясни\tподробнее.");
            c.origin = std::move(q);
        }
        c.edited = rng_.percent(20);
        if (rng_.percent(5)) c.editorialNote = sentence();
        return c;
    }

    Rng rng_;
    std::vector<std::string> ids_;
};

// The same map three times: the records, their compact JSON, and that JSON parsed by nlohmann.
struct Corpus {
    model::Project project;
    std::string text;
    nlohmann::json value;
};

const Corpus& corpus() {
    // Built once, on the first call, and kept until the program ends, so the views and references
    // the benchmarks take from it stay valid.
    static const Corpus c = [] {
        Corpus made;
        made.project = Generator(20240611).project();
        made.text = model::project_to_json(made.project);
        // The reader must take its own output back whole, or the read benchmark measures a failure.
        auto back = model::read_project(std::string_view(made.text));
        if (!back || *back != made.project) {
            std::fprintf(stderr, "generated map does not read back: %s\n",
                         back ? "records differ" : back.error().joined().c_str());
            std::abort();
        }
        // Parsed from the very text the reader gets, so both sides of the write comparison hold
        // the same data. nlohmann sorts object keys by default, so its dump can order the fields
        // differently.
        made.value = nlohmann::json::parse(made.text.data(), made.text.data() + made.text.size());
        return made;
    }();
    return c;
}

void BM_ReadRecords(benchmark::State& state) {
    const std::string_view text = corpus().text;
    for (auto _ : state) {
        // The project is destroyed at the end of each pass, so freeing the records is part of the
        // measured time, as freeing the value is in BM_NlohmannParse.
        auto project = model::read_project(text);
        benchmark::DoNotOptimize(project);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string_view text = corpus().text;
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text.data(), text.data() + text.size());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteRecords(benchmark::State& state) {
    const model::Project& project = corpus().project;
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = model::project_to_json(project);
        // Each pass writes the same records, so the size from the last one holds for all of them
        // in the byte count below.
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_NlohmannDump(benchmark::State& state) {
    const nlohmann::json& value = corpus().value;
    std::size_t size = 0;
    for (auto _ : state) {
        // The rate below uses the dump's own length, not that of corpus().text.
        std::string text = value.dump();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

#if MIRROWLANE_BENCH_SIMDJSON
// simdjson's DOM into the same records, every string copied out of it, as a reader of records
// must. The padded copy of the text is made once, outside the timing, as simdjson asks.
namespace sj {

using simdjson::dom::element;

// The string_view points into memory the parser owns and reuses on its next parse, so the records
// need a copy. An element that is not a string throws.
std::string text(element e) { return std::string(std::string_view(e)); }
std::optional<std::string> nullable_text(element e) {
    if (e.is_null()) return std::nullopt;
    return text(e);
}
std::optional<std::uint64_t> nullable_count(element e) {
    if (e.is_null()) return std::nullopt;
    return std::uint64_t(e);
}
std::vector<std::string> ids(element e) {
    std::vector<std::string> out;
    for (element id : simdjson::dom::array(e)) out.push_back(text(id));
    return out;
}
template <class E, std::size_t N>
E name_of(element e, const std::array<std::string_view, N>& names) {
    // A plain search through the names, where the index found is the enum value: "reverse" is at
    // index 1 of kDirections and becomes the Direction with value 1. An unknown name gives the
    // value 0.
    const std::string_view s(e);
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    return E{};
}
// The order is what counts: each name has to stand at the index equal to its enumerator's value.
constexpr std::array<std::string_view, 3> kKinds = {"flow", "dependency", "association"};
constexpr std::array<std::string_view, 4> kDirections = {"forward", "reverse", "both", "none"};

model::Source source(element e) {
    model::Source s;
    // Keys are matched by name in whatever order they come. An unknown key is skipped, and a
    // missing one leaves the field at its default.
    for (auto [key, v] : simdjson::dom::object(e)) {
        if (key == "path") s.path = text(v);
        else if (key == "folderId") s.folderId = nullable_text(v);
        else if (key == "sha256") s.sha256 = nullable_text(v);
        else if (key == "startLine") s.startLine = nullable_count(v);
        else if (key == "endLine") s.endLine = nullable_count(v);
        else if (key == "fragmentSha256") s.fragmentSha256 = nullable_text(v);
        else if (key == "fragmentAnchor") s.fragmentAnchor = nullable_text(v);
        else if (key == "excerpt") s.excerpt = nullable_text(v);
    }
    return s;
}

model::Card card(element e) {
    model::Card c;
    for (auto [key, v] : simdjson::dom::object(e)) {
        if (key == "id") c.id = text(v);
        else if (key == "title") c.title = text(v);
        else if (key == "body") c.body = text(v);
        else if (key == "position") {
            // Null means no position, so the field stays unset. Without this, turning null into an
            // object below would throw.
            if (v.is_null()) continue;
            model::Position p;
            for (auto [k, x] : simdjson::dom::object(v)) {
                if (k == "x") p.x = static_cast<std::int32_t>(std::int64_t(x));
                else if (k == "y") p.y = static_cast<std::int32_t>(std::int64_t(x));
                else if (k == "suggested") p.suggested = bool(x);
            }
            c.position = p;
        } else if (key == "relations") {
            for (element r : simdjson::dom::array(v)) {
                model::Relation rel;
                for (auto [k, x] : simdjson::dom::object(r)) {
                    if (k == "target") rel.target = text(x);
                    else if (k == "kind") rel.kind = name_of<model::RelationKind>(x, kKinds);
                    else if (k == "direction") rel.direction = name_of<model::Direction>(x, kDirections);
                    else if (k == "label") rel.label = nullable_text(x);
                }
                c.relations.push_back(std::move(rel));
            }
        } else if (key == "layerTitle") c.layerTitle = nullable_text(v);
        else if (key == "layerIcon") c.layerIcon = nullable_text(v);
        else if (key == "children") {
            // Null leaves children unset, while an empty array sets it to an empty list, which is
            // a different record.
            if (!v.is_null()) c.children = ids(v);
        } else if (key == "sequence") c.sequence = ids(v);
        else if (key == "sources") {
            for (element s : simdjson::dom::array(v)) c.sources.push_back(source(s));
        } else if (key == "dependsOn") c.dependsOn = ids(v);
        else if (key == "dependencyHashes") {
            // If a key came twice, the later value would win.
            for (auto [k, x] : simdjson::dom::object(v)) c.dependencyHashes.insert_or_assign(std::string(k), text(x));
        } else if (key == "origin") {
            // As with position, null leaves origin unset and must not reach the object conversion.
            if (v.is_null()) continue;
            model::Question q;
            for (auto [k, x] : simdjson::dom::object(v)) {
                if (k == "parentId") q.parentId = text(x);
                else if (k == "selection") q.selection = text(x);
                else if (k == "selectionOccurrence") q.selectionOccurrence = nullable_count(x);
                else if (k == "question") q.question = text(x);
            }
            c.origin = std::move(q);
        } else if (key == "edited") c.edited = bool(v);
        else if (key == "editorialNote") c.editorialNote = nullable_text(v);
    }
    return c;
}

model::Project project(element e) {
    model::Project p;
    for (auto [key, v] : simdjson::dom::object(e)) {
        if (key == "schemaVersion") p.schemaVersion = static_cast<std::uint32_t>(std::uint64_t(v));
        else if (key == "projectId") p.projectId = text(v);
        else if (key == "title") p.title = text(v);
        else if (key == "rootCardId") p.rootCardId = text(v);
        else if (key == "topic") p.topic = nullable_text(v);
        else if (key == "cards")
            for (element c : simdjson::dom::array(v)) p.cards.push_back(card(c));
    }
    return p;
}

struct Reader {
    // simdjson may read some bytes past the end of its input, and padded_string supplies them.
    simdjson::padded_string padded;
    // Kept from one read to the next so that its buffers are reused. Each parse overwrites the
    // document before it, so no element may be held across two reads.
    simdjson::dom::parser parser;
    explicit Reader(std::string_view text) : padded(text) {}
    // parse() answers a result that turns into an element when passed to project(), and throws
    // there if the parse failed.
    model::Project read() { return project(parser.parse(padded)); }
    // Builds the DOM but no records, which shows how much of read() goes into copying the fields
    // out.
    void parse_only() { benchmark::DoNotOptimize(parser.parse(padded).is_object()); }
};

Reader& reader() {
    static Reader r(corpus().text);
    return r;
}

}  // namespace sj

void simdjson_records() {
    model::Project p = sj::reader().read();
    benchmark::DoNotOptimize(p);
}

void BM_SimdjsonDomRecords(benchmark::State& state) {
    for (auto _ : state) simdjson_records();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().text.size()));
}
BENCHMARK(BM_SimdjsonDomRecords)->Unit(benchmark::kMillisecond);
#endif

#if MIRROWLANE_BENCH_RAPIDJSON
// RapidJSON's DOM with its UTF-8 check, the strings copied into its own pool, as it parses. The
// text is handed over NUL-terminated: RapidJSON's fast path, the one its own benchmarks take; with
// a length it reads through a slower stream.
void rapidjson_dom() {
    const std::string& text = corpus().text;
    // A new document each time, so its pool is allocated and freed within the timing, unlike the
    // simdjson parser, which is kept.
    rapidjson::Document doc;
    // With no length given, parsing ends at the first NUL. JSON text has to escape that character
    // inside strings, so the terminator is the only one met.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
    if (doc.HasParseError()) std::abort();
    benchmark::DoNotOptimize(doc.MemberCount());
}

void BM_RapidjsonDomUtf8(benchmark::State& state) {
    for (auto _ : state) rapidjson_dom();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().text.size()));
}
BENCHMARK(BM_RapidjsonDomUtf8)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Taken before Google Benchmark sees the arguments, because the check below ends the program
    // on any argument that is not recognized.
    const int round_count = bench::rounds_argument(argc, argv, kRounds);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The first call, which generates and checks the map here, before any timing starts.
    const Corpus& c = corpus();
    std::printf("map: %zu cards, %zu bytes of compact JSON\n", c.project.cards.size(), c.text.size());
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The two names have to be those of the registered functions, since the reporter's timings are
    // looked up by them.
    bench::print_ratio(reporter, "read/parse", "BM_ReadRecords", "BM_NlohmannParse", kReadTarget);
    bench::print_ratio(reporter, "write/dump", "BM_WriteRecords", "BM_NlohmannDump", kWriteTarget);

    // The ratios that decide, from rounds in turns.
    bench::Rounds rounds;
    const double bytes = static_cast<double>(c.text.size());
    // The project is a temporary that dies within the lambda, so its release is timed here as
    // well.
    rounds.add(
        "read into records", [&] { benchmark::DoNotOptimize(model::read_project(std::string_view(c.text))); }, bytes);
#if MIRROWLANE_BENCH_SIMDJSON
    rounds.add("simdjson DOM + strings copied out", simdjson_records, bytes);
    // Run for its printed time only: no ratio below uses it.
    rounds.add("simdjson DOM alone", [] { sj::reader().parse_only(); }, bytes);
#endif
#if MIRROWLANE_BENCH_RAPIDJSON
    rounds.add("RapidJSON DOM, UTF-8 checked", rapidjson_dom, bytes);
#endif
    rounds.run(round_count);
#if MIRROWLANE_BENCH_SIMDJSON
    // The labels repeat those given to add, so a change to one has to be made in both places.
    rounds.ratio("read/simdjson+copy", "read into records", "simdjson DOM + strings copied out", kSimdjsonTarget);
#else
    std::printf("read/simdjson+copy ratio: not measured (libsimdjson-dev not found at configure time)\n");
#endif
#if MIRROWLANE_BENCH_RAPIDJSON
    rounds.ratio("read/RapidJSON", "read into records", "RapidJSON DOM, UTF-8 checked", kRapidjsonTarget);
#else
    std::printf("read/RapidJSON ratio: not measured (rapidjson-dev not found at configure time)\n");
#endif
    benchmark::Shutdown();
    // The results of the ratio calls are not used, so a missed target shows in the output and not
    // in the exit code.
    return 0;
}
