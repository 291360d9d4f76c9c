#pragma once

// The research tools' parts that need the application: report_progress moves the command's
// progress bar, and the tool list takes the layer icon catalog's names.

#include <string_view>
#include <vector>

#include "app/research/progress.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/research/tool_catalog.hpp"

namespace mirrowlane::research {

// Reads and checks the arguments, reports them and answers {"percent": p}, p being the last
// percent the reporter stored (a lower one than before leaves the bar where it was).
Result<json::Value> report_progress(ProgressReporter& reporter, std::string_view arguments);

// research_tools with the icon names of the built-in layer icon catalog.
Result<std::vector<json::Value>> research_tools(bool search_tools, bool single_card);

}  // namespace mirrowlane::research
