#pragma once

// Project sync with the account service (sync_now, account_sync_pending, the conflicts) and
// sharing (project links, linked projects, project chats).

#include <chrono>
#include <string_view>

#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kSignInFirst = "Войдите в Mirrowlane";
inline constexpr std::string_view kSyncUnavailable = "Сервер синхронизации недоступен";
inline constexpr std::string_view kSyncHttpStatus = "Синхронизация вернула HTTP ";
inline constexpr std::string_view kCheckConnection = "проверьте подключение";
inline constexpr std::string_view kBadSyncReply = "Некорректный ответ сервера синхронизации";
inline constexpr std::string_view kSyncServerReset =
    "Сервер синхронизации начал историю изменений заново: проекты будут отправлены на него целиком";
inline constexpr std::string_view kShareVersionConflict = "SHARE_VERSION_CONFLICT";
inline constexpr std::string_view kInvalidForm = "INVALID_FORM";
inline constexpr std::string_view kForbidden = "FORBIDDEN";

// The 28-second limit of one sync; MIRROWLANE_TEST_SYNC_LIMIT_MS shortens it for tests, never
// lengthens it.
std::chrono::milliseconds sync_limit();

void register_sync_commands(CommandTable& table);
void register_sharing_commands(CommandTable& table);

}  // namespace mirrowlane::app
