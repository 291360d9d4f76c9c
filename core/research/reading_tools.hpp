#pragma once

// The tools a model reads a run's folder with: read_sources (excerpts within a byte budget,
// every read recorded) and search_sources (literal text), the check of report_progress, the
// argument forms of all five research tools, and the order of a round's tool outputs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/research/folder_index.hpp"
#include "core/research/staged_cards.hpp"

namespace mirrowlane::research {

inline constexpr std::size_t kMaxReadsPerCall = 8;
inline constexpr std::uint64_t kMaxLinesPerRead = 120;
inline constexpr std::size_t kMaxLineCharacters = 600;
inline constexpr std::uint64_t kCallByteBudget = 32'768;
inline constexpr std::uint64_t kRunByteBudget = 262'144;
inline constexpr std::size_t kMaxSearchMatches = 24;
inline constexpr std::size_t kMaxSearchMatchesPerFile = 3;
inline constexpr std::size_t kMaxSearchCharacters = 160;
inline constexpr std::uint8_t kMinModelPercent = 10;
inline constexpr std::uint8_t kMaxModelPercent = 94;
inline constexpr std::size_t kMaxProgressMessage = 140;

// Lines `first` to `last`, from 1, both included.
struct LineSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    friend bool operator==(const LineSpan&, const LineSpan&) = default;
};

using ReadRanges = std::map<std::string, std::vector<LineSpan>, std::less<>>;

// One per run, from before its initial evidence is read until it ends.
struct ResearchWorkspace {
    std::vector<StagedCard> staged;
    std::shared_ptr<const RepositorySources> sources;  // read-only; empty without a folder
    ReadRanges readRanges;                             // per path: sorted, never overlapping or touching
    std::uint64_t bytesReturned = 0;                   // never above kRunByteBudget
};

struct SourceRange {
    std::string path;
    std::uint64_t startLine = 0;
    std::uint64_t endLine = 0;
    friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

struct ReportProgress {
    std::uint8_t percent = 0;
    std::string message;
};

struct SearchSources {
    std::string query;
    std::optional<std::string> pathPrefix;
};

// The argument texts of the tools, as the JSON reader reads them; unknown keys are refused,
// except by finish_research, whose completedLeaves collapse into a set.
Result<ReportProgress> read_report_progress(std::string_view arguments);
Result<std::vector<SourceRange>> read_read_sources(std::string_view arguments);
Result<SearchSources> read_search_sources(std::string_view arguments);
Result<IdSet> read_finished_branches(std::string_view arguments);

// report_progress's checks: the message with its white space runs collapsed to single spaces,
// or the catalog's refusal for a percent outside 10 to 94 or an empty or over-long message.
Result<ReportProgress> checked_progress(ReportProgress progress);

// {"files": [...], "contextLimitReached": b}, or the catalog's refusal; a refusal changes nothing.
Result<json::Value> read_sources(ResearchWorkspace& workspace, const std::vector<SourceRange>& ranges);

// {"matches": [{"path", "line"}...], "limitReached": b}, or the catalog's refusal.
Result<json::Value> search_sources(const ResearchWorkspace& workspace, std::string_view query,
                                   const std::optional<std::string>& path_prefix);

// Adds lines first..last to one path's ranges, joining those it overlaps or touches.
void record_read_range(std::vector<LineSpan>& ranges, std::uint64_t first, std::uint64_t last);

// Sorts a round's function-call outputs, stably, by where the first item of the model's answer
// with the same "call_id" stands; an output whose id no item has comes first.
void order_tool_outputs(const std::vector<json::Value>& answer_items, std::vector<json::Value>& outputs);

}  // namespace mirrowlane::research
