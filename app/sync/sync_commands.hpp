#pragma once

// Project sync with the account service (sync_now, account_sync_pending, the conflicts) and
// sharing (project links, linked projects, project chats).

#include <chrono>
#include <cstddef>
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

// A sync reply larger than this is refused before it is held whole, with the text below after
// kBadSyncReply.
inline constexpr std::size_t kSyncReplyLimit = std::size_t{256} << 20;
inline constexpr std::string_view kSyncReplyTooLarge = "ответ больше 256 МиБ";

// The 28-second limit of one sync; MIRROWLANE_TEST_SYNC_LIMIT_MS shortens it for tests, never
// lengthens it.
std::chrono::milliseconds sync_limit();
// kSyncReplyLimit; MIRROWLANE_TEST_SYNC_REPLY_LIMIT_BYTES lowers it for tests, never raises it.
std::size_t sync_reply_limit();

void register_sync_commands(CommandTable& table);
void register_sharing_commands(CommandTable& table);

}  // namespace mirrowlane::app
