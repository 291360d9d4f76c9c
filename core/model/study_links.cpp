#include "core/model/study_links.hpp"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/base/parallel.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/model/digests.hpp"
#include "core/model/hierarchy.hpp"

namespace mirrowlane::model {
namespace {

constexpr std::size_t kMaxPhraseChars = 160;
constexpr std::size_t kMinStemChars = 3;
constexpr std::string_view kTrailerSeparator = " · ";
constexpr std::string_view kBlankLine = "\n\n";

// A UTF-8 character is at most four bytes, so a window that size decodes one; it also keeps
// ICU's int32_t offsets small on any text.
constexpr std::size_t kCharWindow = 4;

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The character starting at s[i] (negative for an invalid sequence) and its length in bytes.
std::pair<UChar32, std::size_t> char_at(std::string_view s, std::size_t i) {
    const auto length = static_cast<std::int32_t>(std::min(kCharWindow, s.size() - i));
    std::int32_t k = 0;
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro steps its index inside its own tests
    U8_NEXT(bytes_of(s) + i, k, length, c);
    return {c, static_cast<std::size_t>(k)};
}

// The character ending just before s[end].
UChar32 char_before(std::string_view s, std::size_t end) {
    const auto window = static_cast<std::int32_t>(std::min(kCharWindow, end));
    std::int32_t k = window;
    UChar32 c;
    U8_PREV(bytes_of(s) + (end - static_cast<std::size_t>(window)), 0, k, c);
    return c;
}

bool is_word_char(UChar32 c) {
    if (c < 0) return false;
    // ASCII, the bulk of most bodies, is answered without a property lookup.
    if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool starts_with_word_char(std::string_view s) { return !s.empty() && is_word_char(char_at(s, 0).first); }
bool ends_with_word_char(std::string_view s) { return !s.empty() && is_word_char(char_before(s, s.size())); }

std::string_view slice(std::string_view s, ByteRange r) { return s.substr(r.begin, r.end - r.begin); }

// True when `r` lies wholly before or wholly after the range to leave alone.
bool clear_of(ByteRange r, std::optional<ByteRange> leave_alone) {
    return !leave_alone || r.end <= leave_alone->begin || r.begin >= leave_alone->end;
}

std::size_t char_count(std::string_view s) {
    return is_valid_utf8(s) ? count_scalars(s) : count_scalars(decode_utf8_lossy(s));
}

bool all_white_space(std::string_view s) { return trim_white_space(s).empty(); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string card_link_text(std::string_view label, std::string_view id) {
    std::string link = "[";
    link.append(label);
    link.append("](card:");
    link.append(id);
    link.append(")");
    return link;
}

std::set<std::string, std::less<>> linked_ids(std::string_view text) {
    std::set<std::string, std::less<>> ids;
    for (const auto& link : card_links(text)) ids.insert(link.id);
    return ids;
}

// The Snowball stemmer keeps its work area inside itself, so one instance serves every
// thread in turn.
class RussianStemmer {
public:
    RussianStemmer() : stemmer_(sb_stemmer_new("russian", "UTF_8")) {
        if (!stemmer_) invariant_failed("Snowball Russian stemmer");
    }

    std::string stem(std::string_view word) {
        // Snowball counts in int; no real word comes near that, so it stays unstemmed.
        if (word.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::string(word);
        const std::lock_guard lock(mutex_);
        const sb_symbol* out = sb_stemmer_stem(stemmer_.get(), bytes_of(word), static_cast<int>(word.size()));
        if (!out) throw std::bad_alloc();
        return std::string(reinterpret_cast<const char*>(out),
                           static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
    }

private:
    struct Deleter {
        void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
    };
    std::mutex mutex_;
    std::unique_ptr<sb_stemmer, Deleter> stemmer_;
};

RussianStemmer& russian_stemmer() {
    static RussianStemmer stemmer;
    return stemmer;
}

bool is_russian_lower(std::string_view word) {
    if (word.empty()) return false;
    for (std::size_t i = 0; i < word.size();) {
        const auto [c, length] = char_at(word, i);
        if (!((c >= 0x0430 && c <= 0x044F) || c == 0x0451)) return false;
        i += length;
    }
    return true;
}

// normalize_word, remembered per thread: a search walks the same body words once per phrase.
const NormalizedWord& remembered_word(std::string_view word) {
    thread_local std::unordered_map<std::string, NormalizedWord> known;
    if (auto found = known.find(std::string(word)); found != known.end()) return found->second;
    if (known.size() >= 4096) known.clear();
    return known.emplace(std::string(word), normalize_word(word)).first->second;
}

// The normalised words of `text` inside `within`, with ranges into `text`.
std::vector<WordToken> normalized_words(std::string_view text, ByteRange within) {
    std::vector<WordToken> words;
    for (ByteRange r : word_tokens(slice(text, within))) {
        const ByteRange at{within.begin + r.begin, within.begin + r.end};
        words.push_back({at, remembered_word(slice(text, at))});
    }
    return words;
}

// The lower form stands in for a missing stem.
bool words_match(const NormalizedWord& a, const NormalizedWord& b) {
    const std::string& a_stem = a.stem ? *a.stem : a.lower;
    const std::string& b_stem = b.stem ? *b.stem : b.lower;
    return a.lower == b.lower || a_stem == b_stem || a_stem == b.lower || a.lower == b_stem;
}

bool skips_search(MarkdownTag tag) {
    return tag == MarkdownTag::code_block || tag == MarkdownTag::link || tag == MarkdownTag::image;
}

// The first occurrence of `phrase` in the source of a text piece that stands as a whole
// word at each end the phrase has a word character at, away from the range to leave alone.
std::optional<ByteRange> exact_occurrence(std::string_view body, ByteRange piece, std::string_view phrase,
                                          std::optional<ByteRange> leave_alone) {
    const bool word_start = starts_with_word_char(phrase);
    const bool word_end = ends_with_word_char(phrase);
    const std::string_view source = slice(body, piece);
    std::size_t from = 0;
    for (std::size_t found; (found = source.find(phrase, from)) != std::string_view::npos;
         from = found + phrase.size()) {
        const ByteRange at{piece.begin + found, piece.begin + found + phrase.size()};
        if (word_start && at.begin > 0 && is_word_char(char_before(body, at.begin))) continue;
        if (word_end && at.end < body.size() && is_word_char(char_at(body, at.end).first)) continue;
        if (!clear_of(at, leave_alone)) continue;
        return at;
    }
    return std::nullopt;
}

void replace(std::string& text, ByteRange r, std::string_view with) { text.replace(r.begin, r.end - r.begin, with); }

struct Choice {
    ByteRange span;
    std::string label;
};

// What a search for mentions reads of a body: its code spans and text pieces outside code blocks,
// links and images, in text order, and each text piece's words once they are wanted. A parent
// linking many new cards looks for two phrases per card in the same body, so the body is parsed
// and split into words once for all of them, until a link changes it.
class BodyPieces {
public:
    struct Piece {
        ByteRange range;
        std::optional<std::string> code;  // a code span's content; none for a text piece
    };

    explicit BodyPieces(std::string_view body) : body_(body) {
        MarkdownParser parser(body);
        std::size_t skip_depth = 0;
        while (const MarkdownEvent* event = parser.next()) {
            switch (event->kind) {
            case MarkdownEventKind::start:
                if (skips_search(event->tag)) ++skip_depth;
                break;
            case MarkdownEventKind::end:
                if (skips_search(event->tag) && skip_depth > 0) --skip_depth;
                break;
            case MarkdownEventKind::code:
                if (skip_depth == 0) pieces_.push_back({event->range, std::string(event->text)});
                break;
            case MarkdownEventKind::text:
                if (skip_depth == 0) pieces_.push_back({event->range, std::nullopt});
                break;
            default: break;
            }
        }
        words_.resize(pieces_.size());
    }

    std::string_view body() const { return body_; }
    const std::vector<Piece>& pieces() const { return pieces_; }

    const std::vector<WordToken>& words(std::size_t piece) {
        if (const auto& known = words_[piece]) return *known;
        return words_[piece].emplace(normalized_words(body_, pieces_[piece].range));
    }

private:
    std::string_view body_;
    std::vector<Piece> pieces_;
    std::vector<std::optional<std::vector<WordToken>>> words_;
};

// Inflected or differently spaced mentions inside the text pieces where no exact one stood.
std::optional<Choice> loose_choice(BodyPieces& pieces, const std::vector<std::size_t>& unmatched,
                                   std::string_view phrase, std::optional<ByteRange> leave_alone) {
    const std::string_view body = pieces.body();
    const std::vector<WordToken> phrase_words = normalized_words(phrase, {0, phrase.size()});
    const std::size_t n = phrase_words.size();
    if (n == 0) return std::nullopt;
    const std::string phrase_lower = to_lower_full(phrase);
    std::optional<ByteRange> first_match;
    for (std::size_t piece : unmatched) {
        const std::vector<WordToken>& words = pieces.words(piece);
        for (std::size_t i = 0; i + n <= words.size(); ++i) {
            if (!window_matches(std::span(words).subspan(i, n), phrase_words, body, phrase)) continue;
            const ByteRange span{words[i].range.begin, words[i + n - 1].range.end};
            if (!clear_of(span, leave_alone)) continue;
            // A mention differing from the phrase only in case is the one a reader means.
            if (to_lower_full(slice(body, span)) == phrase_lower)
                return Choice{span, escape_link_text(slice(body, span))};
            if (!first_match) first_match = span;
        }
    }
    if (!first_match) return std::nullopt;
    return Choice{*first_match, escape_link_text(slice(body, *first_match))};
}

std::optional<Choice> choose_mention(BodyPieces& pieces, std::string_view phrase,
                                     std::optional<ByteRange> leave_alone) {
    const std::string_view body = pieces.body();
    std::vector<std::size_t> unmatched;
    for (std::size_t i = 0; i < pieces.pieces().size(); ++i) {
        const BodyPieces::Piece& piece = pieces.pieces()[i];
        if (piece.code) {
            // The backticks stay, so the label still reads as code.
            if (*piece.code == phrase && clear_of(piece.range, leave_alone))
                return Choice{piece.range, std::string(slice(body, piece.range))};
            continue;
        }
        if (auto at = exact_occurrence(body, piece.range, phrase, leave_alone))
            return Choice{*at, escape_link_text(slice(body, *at))};
        unmatched.push_back(i);
    }
    if (!starts_with_word_char(phrase) || !ends_with_word_char(phrase)) return std::nullopt;
    return loose_choice(pieces, unmatched, phrase, leave_alone);
}

// link_phrase_in_body over the pieces of `body` as it stands, gathered into `pieces` when first
// wanted; they are let go when the link changes the body.
std::optional<PlacedLink> link_phrase(std::string& body, std::optional<BodyPieces>& pieces, std::string_view raw_phrase,
                                      std::string_view id, std::optional<ByteRange> leave_alone) {
    const std::string_view phrase = trim_white_space(raw_phrase);
    if (phrase.empty() || char_count(phrase) > kMaxPhraseChars ||
        phrase.find_first_of("\n\r") != std::string_view::npos) {
        return std::nullopt;
    }
    if (!pieces) pieces.emplace(body);
    const auto choice = choose_mention(*pieces, phrase, leave_alone);
    if (!choice) return std::nullopt;

    const std::string link = card_link_text(choice->label, id);
    std::string linked = body;
    replace(linked, choice->span, link);
    // Splitting or joining existing links could add or lose cards; such an edit is refused.
    auto expected = linked_ids(body);
    expected.emplace(id);
    if (linked_ids(linked) != expected) return std::nullopt;

    pieces.reset();
    body = std::move(linked);
    return PlacedLink{choice->span.begin, link.size() - (choice->span.end - choice->span.begin)};
}

// Where a trailer line opened by a prefix at `at` ends, when the prefix stands where a
// trailer may start and the line is the body's last or followed by a blank line.
std::optional<std::size_t> trailer_line_end(std::string_view text, std::size_t at, std::size_t line_begin) {
    if (at != 0 && !(at >= 2 && text.substr(at - 2, 2) == kBlankLine)) return std::nullopt;
    const std::size_t feed = text.find('\n', line_begin);
    if (feed == std::string_view::npos) return text.size();
    if (feed + 1 >= text.size() || text[feed + 1] != '\n') return std::nullopt;
    return feed;
}

bool names_every_request(const std::set<std::string, std::less<>>& ids, std::span<const NewCardLink> requests) {
    return std::all_of(requests.begin(), requests.end(), [&](const NewCardLink& r) { return ids.contains(r.id); });
}

std::optional<std::string> fold_trailer(std::string_view text, std::string_view prefix, std::size_t at) {
    const std::size_t line_begin = at + prefix.size();
    const auto line_end = trailer_line_end(text, at, line_begin);
    if (!line_end) return std::nullopt;
    const std::vector<CollectedCardLink> links = collect_card_links(text, {line_begin, *line_end});
    if (links.empty()) return std::nullopt;
    std::vector<std::string> sources;
    sources.reserve(links.size());
    for (const auto& link : links) sources.push_back(link.source);
    if (slice(text, {line_begin, *line_end}) != join(sources, kTrailerSeparator)) return std::nullopt;

    std::string copy(text);
    ByteRange trailer{at, *line_end};
    std::vector<std::string> kept;
    for (const auto& link : links) {
        const auto elsewhere = card_links(copy);
        const bool linked_elsewhere = std::any_of(elsewhere.begin(), elsewhere.end(), [&](const auto& other) {
            return other.id == link.id && clear_of(other.range, trailer);
        });
        if (linked_elsewhere) continue;
        if (auto placed = link_phrase_in_body(copy, link_label_text(link.source), link.id, trailer)) {
            if (placed->start < trailer.begin) {
                trailer.begin += placed->growth;
                trailer.end += placed->growth;
            }
            continue;
        }
        kept.push_back(link.source);
    }

    if (!kept.empty()) {
        std::string line(prefix);
        line.append(join(kept, kTrailerSeparator));
        replace(copy, trailer, line);
    } else if (std::string_view(copy).substr(trailer.end).starts_with(kBlankLine)) {
        replace(copy, {trailer.begin, trailer.end + kBlankLine.size()}, "");
    } else if (trailer.begin >= kBlankLine.size()) {
        replace(copy, {trailer.begin - kBlankLine.size(), trailer.end}, "");
    } else {
        replace(copy, trailer, "");
    }

    if (copy == text || linked_ids(copy) != linked_ids(text)) return std::nullopt;
    return copy;
}

}  // namespace

std::string escape_link_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out.append("\\\\"); break;
        case '[': out.append("\\["); break;
        case ']': out.append("\\]"); break;
        case '\n':
        case '\r': out.push_back(' '); break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

std::string link_label_text(std::string_view link_source) {
    std::string title;
    MarkdownParser parser(link_source);
    while (const MarkdownEvent* event = parser.next()) {
        if (event->kind == MarkdownEventKind::text || event->kind == MarkdownEventKind::code) title.append(event->text);
    }
    return title;
}

std::vector<CollectedCardLink> collect_card_links(std::string_view text, ByteRange window) {
    std::vector<CollectedCardLink> out;
    for (const auto& link : card_links(text)) {
        if (link.range.begin >= window.begin && link.range.end <= window.end) {
            out.push_back({link.id, std::string(slice(text, link.range))});
        }
    }
    return out;
}

std::vector<ByteRange> word_tokens(std::string_view text) {
    std::vector<ByteRange> words;
    // A plain flag rather than an optional start: GCC 12 misjudges the optional at -O3.
    bool in_word = false;
    std::size_t word_begin = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = char_at(text, i);
        if (is_word_char(c) != in_word) {
            if (in_word) words.push_back({word_begin, i});
            word_begin = i;
            in_word = !in_word;
        }
        i += length;
    }
    if (in_word) words.push_back({word_begin, text.size()});
    return words;
}

NormalizedWord normalize_word(std::string_view word) {
    NormalizedWord normalized{.lower = to_lower_full(word)};
    if (is_russian_lower(normalized.lower)) {
        std::string stem = russian_stemmer().stem(normalized.lower);
        if (stem != normalized.lower && count_scalars(stem) >= kMinStemChars) normalized.stem = std::move(stem);
    }
    return normalized;
}

bool window_matches(std::span<const WordToken> body_words, std::span<const WordToken> phrase_words,
                    std::string_view body, std::string_view phrase) {
    if (body_words.size() != phrase_words.size()) return false;
    for (std::size_t i = 0; i < body_words.size(); ++i) {
        if (!words_match(body_words[i].word, phrase_words[i].word)) return false;
    }
    for (std::size_t i = 0; i + 1 < body_words.size(); ++i) {
        const std::string_view body_gap = slice(body, {body_words[i].range.end, body_words[i + 1].range.begin});
        const std::string_view phrase_gap = slice(phrase, {phrase_words[i].range.end, phrase_words[i + 1].range.begin});
        if (body_gap == phrase_gap) continue;
        if (body_gap.empty() || phrase_gap.empty() || !all_white_space(body_gap) || !all_white_space(phrase_gap)) {
            return false;
        }
    }
    return true;
}

std::optional<PlacedLink> link_phrase_in_body(std::string& body, std::string_view raw_phrase, std::string_view id,
                                              std::optional<ByteRange> leave_alone) {
    std::optional<BodyPieces> pieces;
    return link_phrase(body, pieces, raw_phrase, id, leave_alone);
}

std::optional<std::string> rewrite_links_once(std::string_view text) {
    for (std::string_view prefix : kLinkTrailerPrefixes) {
        for (std::size_t at = text.find(prefix); at != std::string_view::npos;
             at = text.find(prefix, at + prefix.size())) {
            if (auto folded = fold_trailer(text, prefix, at)) return folded;
        }
    }
    return std::nullopt;
}

std::optional<std::string> rewrite_links(std::string_view text) {
    std::optional<std::string> latest;
    while (auto next = rewrite_links_once(latest ? std::string_view(*latest) : text)) latest = std::move(next);
    return latest;
}

Result<void> link_new_cards(Card& card, std::span<const NewCardLink> requests, std::string_view heading) {
    if (auto folded = rewrite_links(card.body)) card.body = std::move(*folded);

    auto linked = linked_ids(card.body);
    std::vector<std::string> trailer_links;
    std::optional<BodyPieces> pieces;  // of the body as it stands, for every search until a link changes it
    for (const NewCardLink& request : requests) {
        if (linked.contains(request.id)) continue;
        bool placed = false;
        if (request.phrase)
            placed = link_phrase(card.body, pieces, *request.phrase, request.id, std::nullopt).has_value();
        if (!placed) placed = link_phrase(card.body, pieces, request.link_text, request.id, std::nullopt).has_value();
        if (placed) {
            linked.insert(request.id);
        } else {
            trailer_links.push_back(card_link_text(escape_link_text(request.link_text), request.id));
        }
    }

    if (!trailer_links.empty()) {
        std::string line(heading);
        line.append(" — ");
        line.append(join(trailer_links, kTrailerSeparator));
        std::string appended = card.body;
        appended.append(kBlankLine);
        appended.append(line);
        if (names_every_request(linked_ids(appended), requests)) {
            card.body = std::move(appended);
        } else {
            // The body ends inside something that swallows what follows, such as an open fence.
            line.append(kBlankLine);
            line.append(card.body);
            card.body = std::move(line);
        }
    }

    const auto final_ids = linked_ids(card.body);
    if (!names_every_request(final_ids, requests) ||
        !std::includes(final_ids.begin(), final_ids.end(), linked.begin(), linked.end())) {
        std::string message = "Не удалось связать новые карточки с «";
        message.append(card.title);
        message.append("»");
        return Error(std::move(message));
    }
    return {};
}

bool card_links_need_migration(const Project& project) {
    // The fold changes a hash only where it changes a body, so the bodies tell.
    std::vector<char> folds(project.cards.size(), 0);
    parallel_for(folds.size(), 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::string& body = project.cards[i].body;
            auto folded = rewrite_links(body);
            folds[i] = folded && *folded != body ? 1 : 0;
        }
    });
    return std::ranges::find(folds, 1) != folds.end();
}

void migrate_card_links(Project& project) {
    // Every loaded map passes here and few bodies hold an old trailer: the bodies are searched on
    // several threads, and only the cards found are changed.
    std::vector<std::optional<std::string>> folded(project.cards.size());
    parallel_for(folded.size(), 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) folded[i] = rewrite_links(project.cards[i].body);
    });
    std::vector<std::pair<std::size_t, Card>> before;
    for (std::size_t i = 0; i < project.cards.size(); ++i) {
        std::optional<std::string>& fold = folded[i];
        if (!fold) continue;
        Card& card = project.cards[i];
        before.emplace_back(i, card);
        card.body = std::move(*fold);
    }

    struct Rehash {
        std::string id;
        std::string old_hash;
        std::string new_hash;
    };
    std::vector<Rehash> rehashes;
    for (const auto& [index, old_card] : before) {
        const Card& card = project.cards[index];
        if (card.body == old_card.body) continue;
        rehashes.push_back({card.id, card_content_hash(old_card), card_content_hash(card)});
    }
    if (rehashes.empty()) return;

    // Only hashes that were current move along; a stale one stays stale.
    for (Card& card : project.cards) {
        for (auto& [dependency, hash] : card.dependencyHashes) {
            const auto rehash = std::find_if(rehashes.begin(), rehashes.end(),
                                             [&](const Rehash& r) { return r.id == dependency && r.old_hash == hash; });
            if (rehash != rehashes.end()) hash = rehash->new_hash;
        }
    }
}

}  // namespace mirrowlane::model
