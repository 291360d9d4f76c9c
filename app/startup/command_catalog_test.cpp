/*
 * Pins the command catalog and holds the served commands against it. The first test fixes names,
 * modes and totals, the second checks the form of each entry and which commands take special
 * handles, and the third rebuilds a catalog-like description from each served command's parameters
 * and compares the two. Adding, renaming or changing the mode of a command therefore means
 * updating the expected sets here along with the catalog.
 */
#include "app/commands/command_catalog.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/startup/commands.hpp"

namespace mirrowlane::app {
namespace {

using Names = std::set<std::string>;

TEST(CommandCatalog, HoldsTheContractsNames) {
    const auto& catalog = command_catalog();
    ASSERT_EQ(catalog.size(), 77u);

    // Grouping by name length keeps a mismatch small: the failing group points to the few names to
    // look at.
    std::map<std::size_t, Names> by_length;
    Names sync;
    std::size_t async = 0;
    for (const auto& command : catalog) {
        // A set would silently swallow a repeated name, so the result of the insertion is checked
        // too.
        EXPECT_TRUE(by_length[command.name.size()].insert(command.name).second) << "twice: " << command.name;
        if (command.mode == CommandMode::sync) sync.insert(command.name);
        else ++async;
    }
    // The two modes must add up to the catalog's size: 19 and 58 make 77.
    EXPECT_EQ(sync.size(), 19u);
    EXPECT_EQ(async, 58u);

    const std::map<std::size_t, Names> expected{
        {3, {"ask"}},
        {7, {"mcp_add"}},
        {8, {"mcp_chat", "sync_now"}},
        {9, {"mcp_probe", "ai_models", "set_model", "open_demo", "edit_card"}},
        {10, {"map_assist", "mcp_browse", "mcp_remove", "ai_connect", "set_effort", "save_route", "regenerate"}},
        {11, {"mcp_servers", "mcp_catalog", "mcp_install", "get_project", "read_source", "open_source", "study_topic"}},
        {12, {"get_settings", "edit_diagram"}},
        {13, {"ai_disconnect", "list_projects", "chatgpt_login", "chatgpt_usage"}},
        {14,
         {"system_locales", "rename_project", "remove_project", "create_project", "export_project", "account_logout",
          "list_conflicts", "chatgpt_status", "chatgpt_select", "chatgpt_logout", "chatgpt_limits"}},
        {15,
         {"set_tool_access", "ai_cancel_oauth", "project_history", "bind_repository", "open_web_source",
          "refresh_project", "account_profile", "provider_limits"}},
        {16, {"ai_connect_oauth", "get_card_prompts", "account_open_web", "resolve_conflict", "research_project"}},
        {17, {"history_operation", "set_card_sequence", "detach_repository", "bind_repositories"}},
        {18, {"control_map_assist", "apply_link_project"}},
        {19, {"check_native_update", "mcp_connect_listing", "set_chat_background", "take_startup_import"}},
        {20,
         {"project_link_request", "project_chat_request", "changed_source_cards", "load_chat_background",
          "account_sync_pending"}},
        {21, {"install_native_update", "respond_tool_approval", "get_reading_questions"}},
        {22, {"inspect_project_folder", "upload_chat_background", "provider_account_usage"}},
        {24, {"prefetch_source_excerpts"}},
        {27, {"generate_selection_document", "account_start_browser_login"}},
    };
    EXPECT_EQ(by_length, expected);
    // `contains` leaves the map as it is, whereas operator[] would add an empty group for each
    // length asked about.
    for (std::size_t absent : {4, 5, 6, 23, 25, 26}) EXPECT_FALSE(by_length.contains(absent)) << absent;

    // Every name outside this set is expected to be async, so a command that switches mode fails
    // here even if the totals still balance.
    EXPECT_EQ(sync,
              (Names{"list_projects", "get_project", "save_route", "get_card_prompts", "get_reading_questions",
                     "take_startup_import", "inspect_project_folder", "open_web_source", "set_tool_access",
                     "ai_cancel_oauth", "chatgpt_usage", "control_map_assist", "respond_tool_approval", "mcp_servers",
                     "mcp_catalog", "mcp_add", "account_open_web", "list_conflicts", "system_locales"}));
}

TEST(CommandCatalog, EntriesAreWellFormed) {
    const Names takes{"state", "app", "window", "payload"};
    const Names channels{"onProgress", "onPreview", "onActivity", "onTool",
                         "onApproval", "onReady",   "onEvent",    "progress"};
    // Everything but these takes the application state.
    const Names stateless{"mcp_catalog",          "system_locales",      "inspect_project_folder",
                          "open_web_source",      "chatgpt_usage",       "take_startup_import",
                          "changed_source_cards", "check_native_update", "install_native_update"};
    for (const auto& command : command_catalog()) {
        SCOPED_TRACE(command.name);
        // Arguments and channels share this one set, so a channel may not reuse the key of an
        // argument of the same command.
        Names keys;
        for (const auto& taken : command.takes) EXPECT_TRUE(takes.contains(taken)) << taken;
        // Compares two booleans, so it fails both when a command that needs the state does not
        // list it and when a stateless one does.
        EXPECT_EQ(std::ranges::count(command.takes, "state") == 1, !stateless.contains(command.name));
        for (const auto& argument : command.arguments) {
            EXPECT_TRUE(keys.insert(argument.key).second) << argument.key;
            EXPECT_FALSE(argument.type.empty());
        }
        for (const auto& channel : command.channels) {
            EXPECT_TRUE(channels.contains(channel)) << channel;
            EXPECT_TRUE(keys.insert(channel).second) << channel;
        }
    }
    // Only these look at the calling window (run control too: only the main window steers a
    // map request); only one takes raw bytes.
    Names window, payload;
    // Names are gathered over the whole catalog and compared as sets, so an extra command fails
    // just as a missing one does.
    for (const auto& command : command_catalog()) {
        if (std::ranges::count(command.takes, "window")) window.insert(command.name);
        if (std::ranges::count(command.takes, "payload")) payload.insert(command.name);
    }
    EXPECT_EQ(window, (Names{"set_tool_access", "respond_tool_approval", "control_map_assist"}));
    EXPECT_EQ(payload, (Names{"upload_chat_background"}));
    EXPECT_EQ(find_catalog_command("get_project")->arguments.size(), 1u);
    // One letter more than a real name: the lookup takes exact names only and answers null for
    // others.
    EXPECT_EQ(find_catalog_command("get_projects"), nullptr);
}

// Every command the build serves is the catalog's: same mode, same arguments in the same order
// with the same types and optionality, same channels, same handles from the shell.
TEST(CommandCatalog, ServedCommandsMatchIt) {
    // The check runs from served commands to the catalog. A catalog entry that is not served does
    // not fail here, but an empty list does, since the loop would then prove nothing.
    const auto served = served_commands().commands();
    ASSERT_FALSE(served.empty());
    for (const auto& command : served) {
        SCOPED_TRACE(command->name);
        const CatalogCommand* entry = find_catalog_command(command->name);
        // Must be fatal, because the entry is dereferenced right after it.
        ASSERT_NE(entry, nullptr) << "not in the catalog";
        EXPECT_EQ(command->mode, entry->mode);

        std::vector<CatalogArgument> arguments;
        std::vector<std::string> channels;
        Names takes;
        // Sorts the parameters by where their values come from. Arguments and channels keep the
        // declared order, which is compared below, while the handles go into a set because their
        // order does not matter.
        for (const auto& param : command->params) {
            switch (param.source) {
            case ParamInfo::Source::argument:
                arguments.push_back({std::string(param.key), std::string(param.type), param.optional});
                break;
            case ParamInfo::Source::channel: channels.emplace_back(param.key); break;
            case ParamInfo::Source::state: takes.insert("state"); break;
            case ParamInfo::Source::app: takes.insert("app"); break;
            case ParamInfo::Source::window: takes.insert("window"); break;
            case ParamInfo::Source::payload: takes.insert("payload"); break;
            // A stop parameter has no counterpart in the catalog entry, so it is left out of the
            // comparison.
            case ParamInfo::Source::stop: break;
            }
        }
        // Stops the test on a different count, since the loop below indexes both lists with the
        // same `i`.
        ASSERT_EQ(arguments.size(), entry->arguments.size());
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            EXPECT_EQ(arguments[i].key, entry->arguments[i].key) << i;
            EXPECT_EQ(arguments[i].type, entry->arguments[i].type) << arguments[i].key;
            EXPECT_EQ(arguments[i].optional, entry->arguments[i].optional) << arguments[i].key;
        }
        EXPECT_EQ(channels, entry->channels);
        EXPECT_EQ(takes, Names(entry->takes.begin(), entry->takes.end()));
    }
}

}  // namespace
}  // namespace mirrowlane::app
