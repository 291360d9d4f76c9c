#include "core/model/map_file.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/base/file_pages.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/project_schema.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::model {

namespace {

// Below this many cards a map file is read on the calling thread alone.
constexpr std::size_t kCardsPerPiece = 64;
// A file's pages already read are handed back in runs of at least this many bytes.
constexpr std::size_t kReleaseBytes = std::size_t{1} << 20;

// The header's member "cards" with every card stood in for by one that passes any card schema:
// the schema puts no rule across the cards, so the map passes when this header and each card do.
Value header_with_stand_in(Value header, bool any_cards) {
    Value& cards = header["cards"] = Value::array();
    if (any_cards) cards.push_back(card_to_json_value(Card{.id = "c", .title = "c", .body = ""}));
    return header;
}

// A map file's records, with the sizes of the compact texts of the cards that are known to pass
// the schema by their records alone, by card index (0 for the others, or none at all). The texts
// themselves are written again where they are needed: kept for every card, they would be one more
// copy of the map alive through the whole import.
struct MapFileRecords {
    Project project;
    std::vector<std::size_t> compact_sizes;
};

// A card as a map file holds it, with its compact text's size when that is known: a card whose text is
// its compact form spaced out, as written by this program, is read by its record and checked
// there (card_meets_schema); any other is parsed as a value and walked by the schema. None when
// the card is not well-formed or breaks the schema.
std::optional<Card> read_file_card(std::string_view text, std::size_t& compact_size) {
    compact_size = 0;
    {
        json::TextReader r(text);
        if (auto card = read_card_json(r)) {
            // Written into a buffer the thread keeps: only its size outlives the comparison.
            thread_local std::string written;
            written.clear();
            write_card_json(*card, written);
            if (json::is_spaced_form_of(text, written) && card_meets_schema(*card)) {
                compact_size = written.size();
                return std::move(*card);
            }
        }
    }
    auto value = json::parse_value(text);
    if (!value || card_schema().first_violation(*value)) return std::nullopt;
    auto card = read_card(*value);
    if (!card) return std::nullopt;
    return std::move(*card);
}

// A map file's header, read and checked against the schema, and the text of each of its cards.
struct SplitMapFile {
    Project header;
    std::vector<std::string_view> cards;
};

// The header's members are read in order with the cards only passed over. None when anything
// fails, or when "cards" comes twice.
std::optional<SplitMapFile> split_map_file(std::string_view text) {
    json::TextReader r(text);
    if (!r.begin_object("a map")) return std::nullopt;
    Value header = Value::object();
    std::optional<std::vector<std::string_view>> card_texts;
    json::TextReader::Items members;
    for (;;) {
        auto key = r.next_key(members);
        if (!key) return std::nullopt;
        if (!*key) break;
        std::string name(**key);
        if (!r.colon()) return std::nullopt;
        if (name != "cards") {
            auto value = r.read_value();
            if (!value) return std::nullopt;
            // As the whole file's value would hold it: of a key given twice the later value.
            header[std::move(name)] = std::move(*value);
            continue;
        }
        if (card_texts || !r.begin_array("a sequence")) return std::nullopt;
        card_texts.emplace();
        json::TextReader::Items elements;
        for (;;) {
            auto more = r.next_element(elements);
            if (!more) return std::nullopt;
            if (!*more) break;
            (void)r.skip_whitespace();
            const std::size_t start = r.offset();
            if (!r.pass_over_value()) return std::nullopt;
            card_texts->push_back(text.substr(start, r.offset() - start));
        }
        if (!r.end_array()) return std::nullopt;
    }
    if (!card_texts || !r.end_object() || !r.finish()) return std::nullopt;

    header = header_with_stand_in(std::move(header), !card_texts->empty());
    if (project_schema().first_violation(header)) return std::nullopt;
    header["cards"] = Value::array();
    auto project = read_project(header);
    if (!project) return std::nullopt;
    return SplitMapFile{std::move(*project), std::move(*card_texts)};
}

// A map file read card by card on several threads: split_map_file, then each card's text is
// read and checked against the schema apart from the others (read_file_card). None when anything
// fails; the file is then read again whole, for the failure that reading reports first. With
// `pages` (the file's text), the text of every card read is handed back, so that the file and its
// records are not both held whole.
std::optional<MapFileRecords> read_cards_apart(std::string_view text, FilePages* pages) {
    auto split = split_map_file(text);
    if (!split) return std::nullopt;
    const std::vector<std::string_view>& card_texts = split->cards;
    const std::size_t n = card_texts.size();
    std::vector<Card> cards(n);
    std::vector<std::size_t> compact(n);
    std::atomic<bool> failed = false;
    parallel_for(n, kCardsPerPiece, [&](std::size_t begin, std::size_t end) {
        // The pieces' texts follow each other in the file: what lies wholly inside this piece's
        // text is read by this piece alone.
        const char* const first = card_texts[begin].data();
        const char* released = first;
        for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
            const std::string_view card_text = card_texts[i];
            auto card = read_file_card(card_text, compact[i]);
            if (!card) {
                failed = true;
                return;
            }
            cards[i] = std::move(*card);
            const char* read = card_text.data() + card_text.size();
            if (pages != nullptr && (static_cast<std::size_t>(read - released) >= kReleaseBytes || i + 1 == end)) {
                pages->release(first, read);
                released = read;
            }
        }
    });
    if (failed) return std::nullopt;
    split->header.cards = std::move(cards);
    return MapFileRecords{std::move(split->header), std::move(compact)};
}

// The map file's text after any byte-order marks.
std::string_view without_byte_order_marks(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

// From this size of map file on, one whose records are dropped is read by the facts of its cards.
constexpr std::size_t kReadByFactsBytes = std::size_t{1} << 20;
// The cards one thread reads in a row into facts of their own.
constexpr std::size_t kCardsPerRun = 1024;

// A large map file's map as pending_validated_map makes it with its records dropped, without
// ever holding all of the records: each card's record is read, checked on its own and left for
// the facts the checks across cards need (CardFacts), the file's text staying as it is; the map's
// compact text is then the cards' texts in the file without their spacing, each handed back as it
// is copied. None when some card fails to read, is not the spaced form of its own compact text or
// depends on a card without its hash (the store fills those in from the records): the file is then
// read by its records, its pages untouched.
std::optional<PendingMap> pending_map_by_facts(std::string_view text, FilePages& pages) {
    auto split = split_map_file(text);
    if (!split) return std::nullopt;
    const std::vector<std::string_view>& card_texts = split->cards;
    const std::size_t n = card_texts.size();
    std::vector<std::size_t> sizes(n);
    std::vector<CardFacts> runs((n + kCardsPerRun - 1) / kCardsPerRun);
    std::atomic<bool> declined = false;
    parallel_for(runs.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t run = begin; run < end; ++run)
            for (std::size_t i = run * kCardsPerRun; i < std::min(n, (run + 1) * kCardsPerRun); ++i) {
                if (declined.load(std::memory_order_relaxed)) return;
                auto card = read_file_card(card_texts[i], sizes[i]);
                if (!card || sizes[i] == 0) {
                    declined = true;
                    return;
                }
                runs[run].add(std::move(*card));
            }
    });
    if (declined) return std::nullopt;
    CardFacts facts = CardFacts::joined(std::move(runs));
    if (facts.lacks_dependency_hashes) return std::nullopt;

    auto map = std::make_unique<ValidatedMap>();
    map->project = std::move(split->header);
    Result<void> outcome = check_card_facts(map->project, facts);
    std::vector<std::string> ids = std::move(facts.ids);
    facts = CardFacts{};
    // What the records left on the heaps of the threads that read them goes before the text is written.
    return_freed_memory();
    if (outcome) {
        auto framed = framed_map_text(map->project, sizes, map->cards);
        if (framed) map->text = std::move(*framed);
        else outcome = std::move(framed).error();
    }
    if (outcome) {
        char* const out = map->text.data();
        parallel_for(n, kCardsPerPiece, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                if (json::write_unspaced(card_texts[i], out + map->cards[i].offset) != map->cards[i].size)
                    invariant_failed("card text size");
            const char* const first = card_texts[begin].data();
            const std::string_view last = card_texts[end - 1];
            pages.release(first, last.data() + last.size());
        });
    }
    std::promise<Result<void>> done;
    done.set_value(std::move(outcome));
    return PendingMap{nullptr, std::move(map), done.get_future().share(), std::move(ids)};
}

// The steps before the structural checks: size, byte-order marks, JSON, the schema, the typed read.
// `pages`, when given, hold `text` and are handed back as it is read (read_cards_apart); they are
// read again for a text that fails, and a failure to read them is put in `reread_context`.
Result<MapFileRecords> read_map_file_records(std::string_view text, FilePages* pages = nullptr,
                                             std::string_view reread_context = {}) {
    if (text.size() > kMapFileLimit) return Error(std::string(kMapFileTooLarge));
    text = without_byte_order_marks(text);

    if (auto records = read_cards_apart(text, pages)) return std::move(*records);
    // The failure and its position are those of the whole text, as the file holds it.
    if (pages != nullptr) TRY(pages->restore().context(std::string(reread_context)));
    auto value = json::parse_value(text);
    if (!value) return std::move(value.error()).context("Файл не содержит корректный JSON");
    TRY(check_project_schema(*value));
    return MapFileRecords{TRY(read_project(*value)), {}};
}

}  // namespace

Result<Project> parse_project_file(std::string_view text) {
    Project project = TRY(read_map_file_records(text)).project;
    TRY(check_map(project));
    return project;
}

Result<ValidatedMap> parse_validated_map_file(std::string_view text) {
    MapFileRecords records = TRY(read_map_file_records(text));
    return checked_validated_map(std::move(records.project));
}

Result<PendingMap> parse_pending_map_file(std::string_view text) {
    MapFileRecords records = TRY(read_map_file_records(text));
    return pending_validated_map(std::move(records.project), std::move(records.compact_sizes));
}

Result<PendingMap> parse_pending_map_file(FilePages pages, std::string_view reread_context, PendingRecords kept) {
    const std::string_view text = pages.text();
    if (kept == PendingRecords::ids && text.size() >= kReadByFactsBytes && text.size() <= kMapFileLimit)
        if (auto map = pending_map_by_facts(without_byte_order_marks(text), pages)) return std::move(*map);
    MapFileRecords records = TRY(read_map_file_records(pages.text(), &pages, reread_context));
    // The file's text goes before the map's own text is written: both of them and the records
    // would be three copies of a large map.
    pages = {};
    return pending_validated_map(std::move(records.project), std::move(records.compact_sizes), kept);
}

std::string map_file_text(const Project& project) {
    std::string pretty = project_to_pretty_json(project);
    if (pretty.size() <= kMapFileLimit) return pretty;
    return project_to_json(project);
}

}  // namespace mirrowlane::model
