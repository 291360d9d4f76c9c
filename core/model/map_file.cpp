#include "core/model/map_file.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/file_pages.hpp"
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
// A run of cards read by one thread in a row: this many cards, or fewer that come to this many
// bytes of the file.
constexpr std::size_t kCardsPerRun = 1024;
constexpr std::size_t kRunBytes = std::size_t{256} << 10;

std::vector<MapFileText::Run> runs_of(const std::vector<std::string_view>& cards) {
    std::vector<MapFileText::Run> runs;
    std::size_t first = 0, bytes = 0;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        bytes += cards[i].size();
        if (i + 1 - first == kCardsPerRun || bytes >= kRunBytes || i + 1 == cards.size()) {
            runs.push_back({i + 1, {}});
            first = i + 1;
            bytes = 0;
        }
    }
    return runs;
}

// The file's bytes from the first card of a run to the end of its last.
std::string_view run_bytes(const std::vector<std::string_view>& cards, std::size_t first, std::size_t end) {
    return {cards[first].begin(), cards[end - 1].end()};
}

// A large map file's map as pending_validated_map makes it with its records dropped, without
// ever holding all of the records, nor the file and the map's text at once: each card's record is
// read, checked on its own and left for the facts the checks across cards need (CardFacts), and
// each run of cards read has its digest taken and its pages handed back. The map's compact text,
// the cards' texts in the file without their spacing, is left unwritten (MapFileText). None when
// some card fails to read, is not the spaced form of its own compact text or depends on a card
// without its hash (the store fills those in from the records): the file's pages are then read
// again, for the file to be read by its records; a failure to read them is put in `reread_context`.
Result<std::optional<PendingMap>> pending_map_by_facts(std::string_view text, FilePages& pages,
                                                       std::string_view reread_context) {
    auto split = split_map_file(text);
    if (!split) return std::optional<PendingMap>();
    const std::vector<std::string_view>& card_texts = split->cards;
    const std::size_t n = card_texts.size();
    std::vector<std::size_t> sizes(n);
    std::vector<MapFileText::Run> runs = runs_of(card_texts);
    std::vector<CardFacts> run_facts(runs.size());
    sha256_ready();
    std::atomic<bool> declined = false;
    parallel_for(runs.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t run = begin; run < end; ++run) {
            const std::size_t first = run == 0 ? 0 : runs[run - 1].end;
            for (std::size_t i = first; i < runs[run].end; ++i) {
                if (declined.load(std::memory_order_relaxed)) return;
                auto card = read_file_card(card_texts[i], sizes[i]);
                if (!card || sizes[i] == 0) {
                    declined = true;
                    return;
                }
                run_facts[run].add(std::move(*card));
            }
            const std::string_view bytes = run_bytes(card_texts, first, runs[run].end);
            runs[run].digest = sha256_digest(bytes);
            pages.release(bytes.data(), bytes.data() + bytes.size());
        }
    });
    CardFacts facts;
    if (!declined) facts = CardFacts::joined(std::move(run_facts));
    if (declined || facts.lacks_dependency_hashes) {
        TRY(pages.restore().context(std::string(reread_context)));
        return std::optional<PendingMap>();
    }

    auto map = std::make_unique<ValidatedMap>();
    map->project = std::move(split->header);
    Result<void> outcome = check_card_facts(map->project, facts);
    std::vector<std::string> ids = std::move(facts.ids);
    facts = CardFacts{};
    std::shared_ptr<const MapFileText> unwritten;
    if (outcome) {
        auto frame = frame_map_text(map->project, sizes, map->cards);
        if (frame) {
            const std::string_view whole = pages.text();
            std::vector<CardSpan> in_file(n);
            for (std::size_t i = 0; i < n; ++i)
                in_file[i] = {static_cast<std::size_t>(card_texts[i].data() - whole.data()), card_texts[i].size()};
            pages.release(whole.data(), whole.data() + whole.size());
            unwritten = std::make_shared<const MapFileText>(std::move(pages), std::move(*frame), std::move(in_file),
                                                            std::move(runs));
        } else {
            outcome = std::move(frame).error();
        }
    }
    std::promise<Result<void>> done;
    done.set_value(std::move(outcome));
    return std::optional<PendingMap>(
        PendingMap{nullptr, std::move(map), done.get_future().share(), std::move(ids), std::move(unwritten)});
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
    if (kept == PendingRecords::ids && text.size() >= kReadByFactsBytes && text.size() <= kMapFileLimit) {
        auto by_facts = TRY(pending_map_by_facts(without_byte_order_marks(text), pages, reread_context));
        if (by_facts) return std::move(*by_facts);
    }
    MapFileRecords records = TRY(read_map_file_records(pages.text(), &pages, reread_context));
    // The file's text goes before the map's own text is written: both of them and the records
    // would be three copies of a large map.
    pages = {};
    return pending_validated_map(std::move(records.project), std::move(records.compact_sizes), kept);
}

Result<void> MapFileText::write(char* out, const std::vector<CardSpan>& cards) const {
    write_map_frame(frame_, cards, out);
    std::atomic<bool> changed = false;
    std::mutex failed;
    std::optional<Error> failure;
    parallel_for(runs_.size(), 1, [&](std::size_t begin, std::size_t end) {
        std::string bytes;
        for (std::size_t run = begin; run < end && !changed.load(std::memory_order_relaxed); ++run) {
            const std::size_t first = run == 0 ? 0 : runs_[run - 1].end;
            const std::size_t from = in_file_[first].offset;
            const CardSpan& last = in_file_[runs_[run].end - 1];
            bytes.resize(last.offset + last.size - from);
            auto got = file_.read_again(from, bytes.size(), bytes.data());
            if (!got) {
                std::lock_guard lock(failed);
                if (!failure) failure = std::move(got).error();
                changed = true;
                return;
            }
            if (*got != bytes.size() || sha256_digest(bytes) != runs_[run].digest) {
                changed = true;
                return;
            }
            for (std::size_t i = first; i < runs_[run].end; ++i) {
                const std::string_view card =
                    std::string_view(bytes).substr(in_file_[i].offset - from, in_file_[i].size);
                // The same bytes as were measured when the cards were read.
                if (json::write_unspaced(card, out + cards[i].offset) != cards[i].size)
                    invariant_failed("card text size");
            }
        }
    });
    if (failure) return std::move(*failure);
    if (changed) return Error(std::string(kMapFileChanged));
    return {};
}

Result<std::string> MapFileText::text(const std::vector<CardSpan>& cards) const {
    Result<void> written;
    std::string text;
    text.resize_and_overwrite(size(), [&](char* out, std::size_t size) {
        written = write(out, cards);
        return written ? size : 0;
    });
    TRY(std::move(written));
    return text;
}

std::string map_file_text(const Project& project) {
    std::string pretty = project_to_pretty_json(project);
    if (pretty.size() <= kMapFileLimit) return pretty;
    return project_to_json(project);
}

}  // namespace mirrowlane::model
