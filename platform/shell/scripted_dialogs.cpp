/*
 * Wraps a window so that open and save dialogs are settled at once from lines of a text file. A
 * dialog call first appends its options to the record, then takes the next line, and runs `done`
 * before it returns. Both kinds of dialog share one count of used lines, so answers are handed out
 * in call order. Nothing here locks, so the calls must stay on one thread.
 */
#include "platform/shell/scripted_dialogs.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace mirrowlane::platform {
namespace {

namespace fs = std::filesystem;

json::Value filters_value(const std::vector<FileFilter>& filters) {
    json::Value list = json::Value::array();
    // With no filters the loop adds nothing and the record shows `[]`, not null.
    for (const auto& filter : filters) list.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
    return list;
}

json::Value optional_text(const std::optional<std::string>& text) {
    // An unset title is recorded as null, which keeps it distinct from a title that is set but
    // empty.
    return text ? json::Value(*text) : json::Value(nullptr);
}
json::Value optional_path(const std::optional<fs::path>& path) {
    return path ? json::Value(path->string()) : json::Value(nullptr);
}

class ScriptedDialogs final : public WindowHost {
public:
    ScriptedDialogs(WindowHost& window, fs::path answers) : window_(window), answers_(std::move(answers)) {}

    std::shared_ptr<const Outlet> outlet() const override { return window_.outlet(); }
    void minimize() override { window_.minimize(); }
    void toggle_maximize() override { window_.toggle_maximize(); }
    bool is_maximized() const override { return window_.is_maximized(); }
    void close() override { window_.close(); }
    Theme theme() const override { return window_.theme(); }
    void set_theme(std::optional<Theme> theme) override { window_.set_theme(theme); }
    void start_dragging() override { window_.start_dragging(); }
    void present() override { window_.present(); }

    void open_dialog(const OpenDialogOptions& options, OpenDialogDone done) override {
        record({{"dialog", "open"},
                {"title", optional_text(options.title)},
                {"directory", options.directory},
                {"multiple", options.multiple},
                {"defaultPath", optional_path(options.default_path)},
                {"filters", filters_value(options.filters)}});
        // The line is counted as used before `done` runs, so a `done` that opens another dialog
        // gets the following line.
        auto paths = next_answer();
        // A line "/c", tab, "/d" gives a single-choice dialog just "/c"; the rest is dropped with
        // the line, not kept for the next dialog.
        if (!options.multiple && paths.size() > 1) paths.resize(1);
        done(std::move(paths));
    }

    void save_dialog(const SaveDialogOptions& options, SaveDialogDone done) override {
        record({{"dialog", "save"},
                {"title", optional_text(options.title)},
                {"defaultPath", optional_path(options.default_path)},
                {"filters", filters_value(options.filters)}});
        auto paths = next_answer();
        // "cancel" and a file with no line left both arrive as an empty list, where `front` would
        // be undefined.
        done(paths.empty() ? std::nullopt : std::optional(paths.front()));
    }

private:
    void record(const json::Value& asked) {
        // Opened and closed for each record, so the line is written out before `done` is called.
        std::ofstream out(answers_.string() + ".asked", std::ios::app | std::ios::binary);
        out << asked.dump() << '\n';
    }

    // The next line of the file; empty for "cancel" and when none is left.
    std::vector<fs::path> next_answer() {
        std::ifstream in(answers_, std::ios::binary);
        std::string line;
        // Skips the used lines and reads one more: with `used_` at 2 it reads three times and
        // keeps the third. A file that cannot be opened fails the first read and counts as a
        // cancel.
        for (std::size_t i = 0; i <= used_; ++i)
            if (!std::getline(in, line)) return {};
        ++used_;
        // Compared whole, so "cancel" with a trailing space would be taken as a path.
        if (line == "cancel") return {};
        std::vector<fs::path> paths;
        std::istringstream fields(line);
        // Empty fields are skipped, so a blank line gives no paths: it acts as a cancel, yet is
        // used up.
        for (std::string path; std::getline(fields, path, '\t');)
            if (!path.empty()) paths.emplace_back(path);
        return paths;
    }

    WindowHost& window_;
    fs::path answers_;
    std::size_t used_ = 0;
};

}  // namespace

std::unique_ptr<WindowHost> with_scripted_dialogs(WindowHost& window, fs::path answers) {
    return std::make_unique<ScriptedDialogs>(window, std::move(answers));
}

std::optional<fs::path> dialog_answers_from_environment() {
    const char* value = std::getenv(kDialogAnswersVariable);
    // A variable set to nothing counts as unset.
    if (!value || value[0] == '\0') return std::nullopt;
    return fs::path(value);
}

}  // namespace mirrowlane::platform
