/*
 * Turns the JSON arguments of research tools into records, and answers the model's reads and
 * searches of a run's folder. Each field table names an argument object's keys, and its read
 * function gets a key's position in that table. Parsing settles only the form; limits on values
 * are checked later, in checked_progress, read_sources and search_sources. Of these only
 * read_sources changes the workspace, charging the bytes it returns and passing the lines to
 * record_read_range. order_tool_outputs stands apart and arranges a round's outputs in the order
 * of the calls.
 */
#include "core/research/reading_tools.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/decode.hpp"
#include "core/json/writer.hpp"
#include "core/prompts/prompts.hpp"

namespace mirrowlane::research {
namespace {

using json::Field;
using json::TextReader;

Error catalog_error(std::string_view key) { return Error(std::string(prompts::prompt_section(key))); }

struct ReportProgressFields {
    using Record = ReportProgress;
    static constexpr std::string_view expecting = "struct ReportProgress";
    static constexpr std::string_view length_expecting = "struct ReportProgress with 2 elements";
    static constexpr std::array<Field, 2> fields = {{{"percent", true, false}, {"message", true, false}}};
    static constexpr bool refuse_unknown_keys = true;
    template <class In>
    static Result<void> read(Record& p, std::size_t field, In& in) {
        if (field == 0) p.percent = TRY(json::read_int<std::uint8_t>(in, "u8"));
        else p.message = TRY(json::read_text(in));
        return {};
    }
};

struct SourceRangeFields {
    using Record = SourceRange;
    static constexpr std::string_view expecting = "struct SourceRange";
    static constexpr std::string_view length_expecting = "struct SourceRange with 3 elements";
    static constexpr std::array<Field, 3> fields = {
        {{"path", true, false}, {"startLine", true, false}, {"endLine", true, false}}};
    static constexpr bool refuse_unknown_keys = true;
    template <class In>
    static Result<void> read(Record& s, std::size_t field, In& in) {
        switch (field) {
        case 0: s.path = TRY(json::read_text(in)); break;
        case 1: s.startLine = TRY(json::read_int<std::uint64_t>(in, "u64")); break;
        default: s.endLine = TRY(json::read_int<std::uint64_t>(in, "u64")); break;
        }
        return {};
    }
};

struct ReadSourcesFields {
    using Record = std::vector<SourceRange>;
    static constexpr std::string_view expecting = "struct ReadSources";
    static constexpr std::string_view length_expecting = "struct ReadSources with 1 element";
    static constexpr std::array<Field, 1> fields = {{{"files", true, false}}};
    static constexpr bool refuse_unknown_keys = true;
    template <class In>
    static Result<void> read(Record& files, std::size_t, In& in) {
        files = TRY(json::read_sequence(in, [](auto& x) { return json::read_record<SourceRangeFields>(x); }));
        return {};
    }
};

struct SearchSourcesFields {
    using Record = SearchSources;
    static constexpr std::string_view expecting = "struct SearchSources";
    static constexpr std::string_view length_expecting = "struct SearchSources with 2 elements";
    static constexpr std::array<Field, 2> fields = {{{"query", true, false}, {"pathPrefix"}}};
    static constexpr bool refuse_unknown_keys = true;
    template <class In>
    static Result<void> read(Record& s, std::size_t field, In& in) {
        if (field == 0) s.query = TRY(json::read_text(in));
        else s.pathPrefix = TRY(json::read_nullable(in, [](auto& x) { return json::read_text(x); }));
        return {};
    }
};

struct FinishedBranchesFields {
    using Record = IdSet;
    static constexpr std::string_view expecting = "struct FinishedBranches";
    static constexpr std::string_view length_expecting = "struct FinishedBranches with 1 element";
    static constexpr std::array<Field, 1> fields = {{{"completedLeaves", true, false}}};
    template <class In>
    static Result<void> read(Record& leaves, std::size_t, In& in) {
        auto ids = TRY(json::read_sequence(in, [](auto& x) { return json::read_text(x); }));
        leaves = IdSet(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
        return {};
    }
};

template <class Fields>
Result<typename Fields::Record> read_arguments(std::string_view arguments) {
    return json::read_whole_text(arguments, [](TextReader& r) { return json::read_record<Fields>(r); });
}

// An excerpt as it is built: the lines returned so far.
struct Excerpt {
    // Borrowed from the caller's ranges, as file_lines is from the workspace's sources. An excerpt
    // is valid only while both live, so it must not leave the read_sources call.
    const SourceRange* range;
    const std::vector<std::string_view>* file_lines;
    std::vector<std::string_view> lines;
    std::optional<std::uint64_t> next_line;
};

// Counts escapes as well, so a line is charged what it takes in the result: a quote inside a text
// costs two bytes, not one.
std::size_t json_string_length(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out.size();
}

// The compact text of the result in its present state, with every nextLine that is set.
std::string result_text(const std::vector<Excerpt>& excerpts, bool limit_reached) {
    std::string out;
    // Only the size of this text is used. Its keys must stay the same as those of the value
    // read_sources builds at its end, or bytesReturned would drift from what is returned.
    json::Writer w(out);
    w.begin_object();
    w.key("files");
    w.begin_array();
    for (const Excerpt& e : excerpts) {
        w.begin_object();
        w.key("path");
        w.string(e.range->path);
        w.key("startLine");
        w.integer(e.range->startLine);
        w.key("requestedEndLine");
        w.integer(e.range->endLine);
        w.key("lines");
        w.begin_array();
        for (std::string_view line : e.lines) w.string(line);
        w.end_array();
        if (e.next_line) {
            w.key("nextLine");
            w.integer(*e.next_line);
        }
        w.end_object();
    }
    w.end_array();
    w.key("contextLimitReached");
    w.boolean(limit_reached);
    w.end_object();
    return out;
}

json::Value limit_reached_result() {
    json::Value out = json::Value::object();
    out["files"] = json::Value::array();
    out["contextLimitReached"] = true;
    return out;
}

// Drops white space at both ends too: a space is only remembered when seen, and written just
// before the next other character, so two spaces, a, a line feed, b and a space become "a b".
std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < text.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
        std::size_t length = well_formed_sequence_length(p, text.size() - i);
        if (length == 0) length = 1;
        char32_t c = p[0];
        if (length > 1) {
            // The sequence is known to be well formed, so its bits are joined unchecked: 0xE2 0x80
            // 0x83 gives 2 << 12 | 0 << 6 | 3 = 0x2003.
            c = length == 2   ? ((p[0] & 0x1F) << 6) | (p[1] & 0x3F)
                : length == 3 ? ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)
                              : ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        }
        if (is_white_space(c)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace

Result<ReportProgress> read_report_progress(std::string_view arguments) {
    return read_arguments<ReportProgressFields>(arguments);
}
Result<std::vector<SourceRange>> read_read_sources(std::string_view arguments) {
    return read_arguments<ReadSourcesFields>(arguments);
}
Result<SearchSources> read_search_sources(std::string_view arguments) {
    return read_arguments<SearchSourcesFields>(arguments);
}
Result<IdSet> read_finished_branches(std::string_view arguments) {
    return read_arguments<FinishedBranchesFields>(arguments);
}

Result<ReportProgress> checked_progress(ReportProgress progress) {
    // Collapsing comes before the checks, so a message of spaces alone counts as empty and runs of
    // spaces do not use up the 140 characters.
    progress.message = collapse_white_space(progress.message);
    if (progress.percent < kMinModelPercent || progress.percent > kMaxModelPercent)
        return catalog_error("research_progress_percent");
    if (progress.message.empty() || count_scalars(progress.message) > kMaxProgressMessage)
        return catalog_error("research_progress_message");
    return progress;
}

// Works in three stages: check the ranges, choose the lines that fit the budget, then charge and
// record them. The workspace is untouched until the last stage, which is why a refusal leaves it
// as it was.
Result<json::Value> read_sources(ResearchWorkspace& workspace, const std::vector<SourceRange>& ranges) {
    if (ranges.empty() || ranges.size() > kMaxReadsPerCall)
        return Error(prompts::fill_prompt("research_read_count", {{"max_reads", std::to_string(kMaxReadsPerCall)}}));
    // The test guards the unsigned subtraction. With 250,000 bytes already returned, 12,144 remain
    // and become this call's budget, being below 32,768.
    const std::uint64_t remaining =
        workspace.bytesReturned >= kRunByteBudget ? 0 : kRunByteBudget - workspace.bytesReturned;
    const std::uint64_t call_budget = std::min(remaining, kCallByteBudget);

    std::vector<Excerpt> excerpts;
    excerpts.reserve(ranges.size());
    for (const SourceRange& range : ranges) {
        const FileLines* file = nullptr;
        if (workspace.sources) {
            auto it = workspace.sources->files.find(range.path);
            if (it != workspace.sources->files.end()) file = &it->second;
        }
        if (!file) return catalog_error("research_read_path");
        if (range.startLine == 0 || range.endLine < range.startLine ||
            range.endLine - range.startLine > kMaxLinesPerRead - 1 || range.endLine > file->lines.size())
            return Error(prompts::fill_prompt("research_read_range",
                                              {{"path", range.path}, {"max_lines", std::to_string(kMaxLinesPerRead)}}));
        // endLine stands in for nextLine until the lines are chosen: the real value is never
        // greater, so it has no more digits and the skeleton's size is an upper bound.
        excerpts.push_back({&range, &file->lines, {}, range.endLine});
    }
    const std::size_t skeleton = result_text(excerpts, false).size();
    // Measured against the call's limit, not the run's remainder, so a nearly spent run is not
    // refused for its paths but goes on to the limit result.
    if (skeleton >= kCallByteBudget) return catalog_error("research_read_paths");

    std::uint64_t content = call_budget > skeleton ? call_budget - skeleton : 0;
    // With 1,000 bytes for two excerpts the first may use 500; if it takes 200, the second may use
    // all 800 left.
    for (std::size_t k = 0; k < excerpts.size(); ++k) {
        Excerpt& e = excerpts[k];
        // Each excerpt's share is what is left over the excerpts still to come, so a share one
        // does not use passes on.
        std::uint64_t share = content / (excerpts.size() - k);
        for (std::uint64_t line = e.range->startLine; line <= e.range->endLine; ++line) {
            const std::string_view cut = cut_scalars((*e.file_lines)[line - 1], kMaxLineCharacters);
            const std::uint64_t cost = json_string_length(cut) + (e.lines.empty() ? 0 : 1);
            // Stops at the first line that does not fit, even if a shorter one follows, because
            // nextLine and the recorded range rely on the lines being consecutive.
            if (cost > share) break;
            e.lines.push_back(cut);
            share -= cost;
            content -= cost;
        }
    }
    bool any_line = false;
    for (Excerpt& e : excerpts) {
        const std::uint64_t next = e.range->startLine + e.lines.size();
        e.next_line = next <= e.range->endLine ? std::optional<std::uint64_t>(next) : std::nullopt;
        any_line = any_line || !e.lines.empty();
    }
    // Here the run's remaining budget left no room. Returning early charges and records nothing,
    // and keeps bytesReturned within the run's budget when the skeleton alone is larger than what
    // remains.
    if (remaining <= kCallByteBudget && !any_line) return limit_reached_result();

    workspace.bytesReturned += result_text(excerpts, false).size();
    const bool limit_reached = workspace.bytesReturned == kRunByteBudget;
    for (const Excerpt& e : excerpts)
        if (!e.lines.empty())
            record_read_range(workspace.readRanges[e.range->path], e.range->startLine,
                              e.range->startLine + e.lines.size() - 1);

    json::Value files = json::Value::array();
    for (const Excerpt& e : excerpts) {
        json::Value excerpt = json::Value::object();
        excerpt["path"] = e.range->path;
        excerpt["startLine"] = e.range->startLine;
        excerpt["requestedEndLine"] = e.range->endLine;
        json::Value lines = json::Value::array();
        for (std::string_view line : e.lines) lines.push_back(std::string(line));
        excerpt["lines"] = std::move(lines);
        if (e.next_line) excerpt["nextLine"] = *e.next_line;
        files.push_back(std::move(excerpt));
    }
    json::Value out = json::Value::object();
    out["files"] = std::move(files);
    out["contextLimitReached"] = limit_reached;
    return out;
}

// Matches the phrase literally, letter case included, and returns places but no text. It charges
// and records nothing; lines count as read only through read_sources.
Result<json::Value> search_sources(const ResearchWorkspace& workspace, std::string_view query,
                                   const std::optional<std::string>& path_prefix) {
    const std::string_view needle = trim_white_space(query);
    // An empty phrase must be refused, because find would match it on every line.
    if (needle.empty() || count_scalars(needle) > kMaxSearchCharacters) return catalog_error("research_search_phrase");
    json::Value matches = json::Value::array();
    bool limit_reached = false;
    if (workspace.sources) {
        for (const std::string& path : workspace.sources->order) {
            // A plain text prefix, not a folder: src also lets src2/a.rs through.
            if (path_prefix && !path.starts_with(*path_prefix)) continue;
            const FileLines& file = workspace.sources->files.at(path);
            std::size_t in_file = 0;
            for (std::size_t i = 0; i < file.lines.size() && in_file < kMaxSearchMatchesPerFile; ++i) {
                if (file.lines[i].find(needle) == std::string::npos) continue;
                json::Value match = json::Value::object();
                match["path"] = path;
                match["line"] = static_cast<std::uint64_t>(i + 1);
                matches.push_back(std::move(match));
                ++in_file;
                // The flag is set on the 24th match even if no more exist. The cap of 3 per file
                // ends only that file's scan and does not raise it.
                if (matches.size() == kMaxSearchMatches) {
                    limit_reached = true;
                    break;
                }
            }
            if (limit_reached) break;
        }
    }
    json::Value out = json::Value::object();
    out["matches"] = std::move(matches);
    out["limitReached"] = limit_reached;
    return out;
}

// Needs ranges sorted and apart, with first <= last, and keeps them so in one pass. Adding 6-9 to
// 1-5 and 10-12 gives the single span 1-12.
void record_read_range(std::vector<LineSpan>& ranges, std::uint64_t first, std::uint64_t last) {
    LineSpan merged{first, last};
    std::vector<LineSpan> out;
    out.reserve(ranges.size() + 1);
    bool placed = false;
    for (const LineSpan& r : ranges) {
        // Spans are apart only with at least one line between them: 1-4 and 6 are, 1-5 and 6 are
        // not. The UINT64_MAX test keeps last + 1 from wrapping to 0.
        const bool apart = r.last + 1 < first || (last != UINT64_MAX && r.first > last + 1);
        if (!apart) {
            merged.first = std::min(merged.first, r.first);
            merged.last = std::max(merged.last, r.last);
            continue;
        }
        // In a sorted list, the first span beyond the new one shows that no more can join, so the
        // merged span goes in before it, once.
        if (!placed && r.first > last) {
            out.push_back(merged);
            placed = true;
        }
        out.push_back(r);
    }
    if (!placed) out.push_back(merged);
    ranges = std::move(out);
}

void order_tool_outputs(const std::vector<json::Value>& answer_items, std::vector<json::Value>& outputs) {
    // Static, because id_of returns a reference that must outlive the lambda's call.
    static const json::Value null_id;
    auto id_of = [](const json::Value& v) -> const json::Value& {
        if (v.is_object()) {
            auto it = v.find("call_id");
            if (it != v.end()) return *it;
        }
        return null_id;
    };
    auto position = [&](const json::Value& output) -> std::ptrdiff_t {
        const json::Value& id = id_of(output);
        for (std::size_t i = 0; i < answer_items.size(); ++i)
            if (id_of(answer_items[i]) == id) return static_cast<std::ptrdiff_t>(i);
        // Sorts before any real position: for calls A, B and outputs B, X, A the result is X, A,
        // B.
        return -1;
    };
    std::vector<std::pair<std::ptrdiff_t, json::Value>> keyed;
    keyed.reserve(outputs.size());
    // std::move(output) is only a cast, so position still reads a whole output; the move itself
    // happens afterwards, inside emplace_back.
    for (json::Value& output : outputs) keyed.emplace_back(position(output), std::move(output));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    outputs.clear();
    for (auto& [pos, output] : keyed) outputs.push_back(std::move(output));
}

}  // namespace mirrowlane::research
