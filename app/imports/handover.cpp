#include "app/imports/handover.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "app/projects/project_commands.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/file_info.hpp"
#include "core/base/file_pages.hpp"
#include "core/base/memory.hpp"
#include "core/base/system_error.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/model/map_file.hpp"
#include "core/store/projects.hpp"

namespace mirrowlane::app {
namespace {

constexpr std::array<std::string_view, 3> kDotFolders = {".mirrowlane", ".plumtab", ".fernhold"};

bool is_dot_folder(std::string_view name) {
    for (std::string_view folder : kDotFolders)
        if (folder == name) return true;
    return false;
}

ImportEvent event_of(const Result<store::ProjectView>& outcome) {
    if (outcome) return ImportEvent{outcome->project.projectId, std::nullopt};
    return ImportEvent{std::nullopt, outcome.error().joined()};
}

// An import of a large map leaves tens of MiB freed on the heaps of the threads that read it;
// the allocator keeps them for later unless asked to hand them back.
constexpr std::uintmax_t kReturnMemoryAfterBytes = 1u << 20;

Result<store::ProjectView> import_file(AppState& state, const std::filesystem::path& path, store::MapRecords records);

// Imports the map file and hands the memory it freed back to the system. The allocator keeps its
// own bound for mapping large blocks: fixed low for good, it would map, fault in and unmap every
// text of a large map afresh on each later save.
ImportEvent import_and_release(AppState& state, const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // The answer is the project's id alone: the records need not outlive the checks.
    ImportEvent event = event_of(import_file(state, path, store::MapRecords::dropped));
    if (!ec && size >= kReturnMemoryAfterBytes) return_freed_memory();
    return event;
}

}  // namespace

std::string import_event_to_json(const ImportEvent& event) {
    std::string out = "{\"id\":";
    if (event.id) json::append_string(out, *event.id);
    else out += "null";
    out += ",\"error\":";
    if (event.error) json::append_string(out, *event.error);
    else out += "null";
    out += '}';
    return out;
}

std::optional<std::string> parse_import_request_id(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::nullopt;
    }
    return std::string(text);
}

bool is_project_file_in_dot_folder(const std::filesystem::path& path) {
    return path.filename() == "project.json" && is_dot_folder(path.parent_path().filename().native());
}

std::optional<ImportRequest> parse_import_arguments(std::span<const std::string> args,
                                                    const std::filesystem::path& working_folder) {
    if (args.size() < 3 || args[1] != "import") return std::nullopt;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (i != 2 && !is_valid_utf8(args[i])) return std::nullopt;
    if (args[2].empty()) return std::nullopt;
    ImportRequest request{.path = working_folder / args[2]};
    if (args.size() != 3) {
        if (args.size() != 5 || (args[3] != "--queued" && args[3] != "--receipt")) return std::nullopt;
        request.id = parse_import_request_id(args[4]);
        if (!request.id) return std::nullopt;
        request.queued = args[3] == "--queued";
    }
    if (request.queued && !is_project_file_in_dot_folder(request.path)) return std::nullopt;
    return request;
}

namespace {

// read_map_file, keeping the map's records for the answer or not.
Result<store::ProjectView> import_file(AppState& state, const std::filesystem::path& path, store::MapRecords records) {
    if (holds_nul(path.native())) return Error(std::string(kPathHoldsNul)).context(std::string(kMapFileUnavailable));
    auto resolved = real_path(path);
    if (!resolved) return Error(system_message(resolved.error())).context(std::string(kMapFileUnavailable));
    const std::filesystem::path& canonical = *resolved;
    // The path is stored as text with the project; one that is not UTF-8 would be stored changed.
    if (!is_valid_utf8(canonical.native())) return Error(std::string(kMapPathNotUtf8));

    // The file's text is gone before the store takes the map: its records and compact text are
    // all that the store needs, and a large map should not be held a third time meanwhile.
    auto read = [&]() -> Result<model::PendingMap> {
        // A pipe or a device would block the open, or the read, with the operation lock held:
        // only a regular file is read, and the open itself never waits.
        auto file = open_examined(canonical);
        if (!file) return Error(system_message(file.error()));
        if (!file->is_regular()) return Error(std::string(kMapNotRegularFile));
        // In pages of its own, handed back card by card as the records are read.
        FilePages pages =
            TRY(FilePages::read(std::move(file->fd), model::kMapFileLimit).context(std::string(kMapNotUtf8)));
        const std::string_view text = pages.text();
        if (text.size() > model::kMapFileLimit) return Error(std::string(model::kMapFileTooLarge));
        if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8").context(std::string(kMapNotUtf8));
        // Records that are dropped anyway go as the map's text is written.
        return model::parse_pending_map_file(std::move(pages), kMapNotUtf8,
                                             records == store::MapRecords::dropped ? model::PendingRecords::ids
                                                                                   : model::PendingRecords::kept);
    };
    model::PendingMap map = TRY(read());

    std::optional<std::filesystem::path> repository;
    const std::filesystem::path parent = canonical.parent_path();
    if (is_dot_folder(parent.filename().native())) repository = parent.parent_path();

    store::ProjectView view = TRY(store::import_pending_map(state.store, map, canonical, repository, records));
    model::remember_checked_cards(map);
    TRY(remember_last_project(state, view.project.projectId));
    return view;
}

}  // namespace

Result<store::ProjectView> read_map_file(AppState& state, const std::filesystem::path& path) {
    return import_file(state, path, store::MapRecords::kept);
}

Result<void> write_import_result(std::string_view id, int folder_fd, const ImportEvent& event) {
    return write_new_file_at(folder_fd, ".import-writing-" + std::string(id) + ".tmp",
                             ".import-result-" + std::string(id) + ".json", import_event_to_json(event));
}

std::optional<ImportEvent> import_map_file(const ImportRequest& request, AppState& state) {
    if (!request.id) return import_and_release(state, request.path);
    UniqueFd folder;
    if (request.path.has_parent_path()) folder = open_folder(request.path.parent_path()).value_or(UniqueFd());
    if (!folder) {
        if (request.queued) return std::nullopt;
        return import_and_release(state, request.path);
    }
    if (request.queued) {
        // Whoever deletes the marker owns the request; the file system lets exactly one succeed.
        const std::string marker = ".import-request-" + *request.id;
        if (!remove_at(folder.get(), marker)) return std::nullopt;
    }
    ImportEvent event = import_and_release(state, request.path);
    (void)write_import_result(*request.id, folder.get(), event);
    return event;
}

std::string import_reply(const ImportEvent& event) {
    if (event.id) return std::string(kImportedReply) + *event.id;
    return std::string(kImportFailedReply) + event.error.value_or("");
}

void import_task(const Shell& shell, const ImportRequest& request, const platform::single_instance::Reply& reply) {
    std::optional<ImportEvent> event;
    {
        OperationScope scope(shell.state.operation_lock);
        event = import_map_file(request, shell.state);
    }
    if (!event) return;
    auto payload = json::parse_value(import_event_to_json(*event));
    if (payload) shell.app.emit(kImportEvent, *payload);
    // A launch that has gone meanwhile misses nothing it could act on.
    if (!request.id) (void)reply.send(import_reply(*event));
}

void handle_import_arguments(const Shell& shell, std::span<const std::string> args,
                             const std::filesystem::path& working_folder, platform::single_instance::Reply reply) {
    std::optional<ImportRequest> request = parse_import_arguments(args, working_folder);
    if (!request) return;
    shell.runtime.spawn_blocking([copy = shell, request = std::move(*request),
                                  reply = std::move(reply)](std::stop_token) { import_task(copy, request, reply); });
}

std::optional<ImportEvent> startup_import(AppState& state, std::span<const std::string> args,
                                          const std::filesystem::path& working_folder) {
    std::optional<ImportRequest> request = parse_import_arguments(args, working_folder);
    if (!request) return std::nullopt;
    std::optional<ImportEvent> event = import_map_file(*request, state);
    std::lock_guard lock(state.startup_import.mutex);
    state.startup_import.value = event;
    return event;
}

Result<std::optional<ImportEvent>> startup_import(AppState& state, std::span<const std::string> args) {
    std::error_code failed;
    const std::filesystem::path working_folder = std::filesystem::current_path(failed);
    if (failed) return Error(system_message(failed.value()));
    return startup_import(state, args, working_folder);
}

json::Value take_startup_import(AppState& state) {
    std::optional<ImportEvent> event;
    {
        std::lock_guard lock(state.startup_import.mutex);
        event = std::exchange(state.startup_import.value, std::nullopt);
    }
    if (!event) return nullptr;
    auto value = json::parse_value(import_event_to_json(*event));
    if (!value) invariant_failed("import event JSON");
    return std::move(*value);
}

json::Value take_startup_import(AppState& state, const AppHandle& app) {
    json::Value answer = take_startup_import(state);
    std::optional<std::string> notice;
    {
        std::lock_guard lock(state.startup_import.mutex);
        notice = std::exchange(state.startup_notice, std::nullopt);
    }
    if (!notice) return answer;
    auto told = json::parse_value(import_event_to_json(ImportEvent{.id = std::nullopt, .error = std::move(notice)}));
    if (!told) invariant_failed("import event JSON");
    if (answer.is_null()) return std::move(*told);
    app.emit(kImportEvent, *told);
    return answer;
}

}  // namespace mirrowlane::app
