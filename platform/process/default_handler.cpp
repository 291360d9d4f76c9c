/*
 * Runs xdg-open to its end and turns its exit code and output into success or an error, unlike
 * open_url(), which returns once it has started.
 */
#include "platform/process/default_handler.hpp"

#include <cstdlib>

#include "core/base/text.hpp"
#include "platform/opener/opener.hpp"
#include "platform/process/diagnostic_process.hpp"

namespace mirrowlane::platform {

Result<void> open_with_default_handler(const std::string& uri) {
    if (const char* log = std::getenv("MIRROWLANE_OPENER_LOG"); log != nullptr && *log != '\0') return open_url(uri);
    const auto opener = find_in_path("xdg-open");
    if (!opener) return Error("xdg-open is not installed").context("No application opens " + uri);
    RunLimits limits;
    // The application may live on in xdg-open's process group, and killing that group would close
    // it.
    limits.killGroupOnExit = false;
    const CommandOutput out = TRY(run_diagnostic_process(*opener, {uri}, limits));
    if (out.exitCode == 0) return {};
    // Standard output is used only when standard error is empty.
    std::string said(trim_white_space(out.stderrBytes.empty() ? out.stdoutBytes : out.stderrBytes));
    if (said.empty()) said = "xdg-open exited with code " + std::to_string(out.exitCode);
    return Error(std::move(said)).context("No application opens " + uri);
}

}  // namespace mirrowlane::platform
