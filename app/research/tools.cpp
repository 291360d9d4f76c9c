/*
 * Adapts two core research functions to the application: arguments are checked before they reach
 * the reporter, and the catalog supplies the icon names.
 */
#include "app/research/tools.hpp"

#include "app/layer_icons/layer_icons.hpp"
#include "core/research/reading_tools.hpp"

namespace mirrowlane::research {

Result<json::Value> report_progress(ProgressReporter& reporter, std::string_view arguments) {
    // Both steps return on failure before the reporter is called, so bad arguments do not move the
    // bar.
    ReportProgress read = TRY(read_report_progress(arguments));
    ReportProgress progress = TRY(checked_progress(std::move(read)));
    reporter.report(progress.percent, progress.message);
    json::Value out = json::Value::object();
    out["percent"] = reporter.last_percent();
    return out;
}

Result<std::vector<json::Value>> research_tools(bool search_tools, bool single_card) {
    std::vector<std::string> names;
    for (const auto& [name, label] : app::layer_icon_catalog()) names.push_back(name);
    return research_tools(search_tools, single_card, names);
}

}  // namespace mirrowlane::research
