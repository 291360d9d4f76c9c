#include "platform/secrets/store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/environment.hpp"
#include "core/base/utf8.hpp"

namespace mirrowlane::platform::secrets {

namespace {

// Items are written under a schema name of our own, which desktop tools show. Lookups match
// only the service and user attributes: gnome-keyring cannot match "xdg:schema" while a keyring
// is locked, so a lookup that included it would take a locked entry for a missing one.
constexpr const char* kSchemaName = "app.fernhold.reader.Credential";

// Secrets are stored as raw bytes, so any byte string (NUL included) round-trips.
constexpr const char* kContentType = "application/octet-stream";

constexpr auto kLookup = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
constexpr auto kEveryMatch = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);

constexpr std::string_view kUnreachable = "Couldn't access platform secure storage";
constexpr std::string_view kFailure = "Platform secure storage failure";

Error unreachable(Error cause) { return std::move(cause).context(std::string(kUnreachable)); }
Error failure(Error cause) { return std::move(cause).context(std::string(kFailure)); }

struct GErrorSlot {
    GError* error = nullptr;
    GErrorSlot() = default;
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;
    ~GErrorSlot() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServiceRef = std::unique_ptr<SecretService, ObjectUnref>;

struct ItemList {
    GList* items = nullptr;
    ItemList() = default;
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// The failures that mean the store is out of reach (no bus, nobody serving the Secret Service,
// the service gone or not answering) or closed to us (locked), as opposed to a refusal.
bool is_out_of_reach(const GError* error) {
    if (error->domain == SECRET_ERROR) return error->code == SECRET_ERROR_IS_LOCKED;
    if (error->domain == G_IO_ERROR)
        return error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_TIMED_OUT ||
               error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID: return true;
        default: return false;
        }
    }
    return false;
}

// GLib's description, without the D-Bus error name that remote errors carry in front.
Error from_gerror(GError* error) {
    if (!error) return failure(Error("the Secret Service reported an unknown error"));
    g_dbus_error_strip_remote_error(error);
    Error described(error->message ? error->message : "unknown error");
    return is_out_of_reach(error) ? unreachable(std::move(described)) : failure(std::move(described));
}

// Attribute values travel as C strings and D-Bus strings: a NUL would cut a name short (and
// merge two entries), and D-Bus refuses invalid UTF-8.
Result<std::string> entry_name(std::string_view what, std::string_view text) {
    if (text.find('\0') != std::string_view::npos || !is_valid_utf8(text))
        return failure(Error("the " + std::string(what) + " name is not UTF-8 text without NUL bytes"));
    return std::string(text);
}

struct Entry {
    std::string service;
    std::string user;
};

Result<Entry> entry(std::string_view service, std::string_view user) {
    // One name at a time: leaving a brace initialiser half-built through TRY would leak the part
    // already made.
    std::string service_name = TRY(entry_name("service", service));
    std::string user_name = TRY(entry_name("user", user));
    return Entry{std::move(service_name), std::move(user_name)};
}

// The table borrows the entry's strings; it must not outlive it.
struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    explicit Attributes(const Entry& entry) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table); }

    Attributes& with_schema_name() {
        g_hash_table_insert(table, const_cast<char*>("xdg:schema"), const_cast<char*>(kSchemaName));
        return *this;
    }
};

// libsecret keeps one connection per process and hands out references to it.
Result<ServiceRef> connect() {
    GErrorSlot error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
    if (!service) {
        g_dbus_error_strip_remote_error(error.error);
        return unreachable(Error(error.error && error.error->message ? error.error->message : "unknown error")
                               .context("cannot reach the Secret Service on the session bus"));
    }
    return ServiceRef(service);
}

Error locked_entry() { return unreachable(Error("the keyring holding the entry is locked")); }

constexpr std::chrono::milliseconds kCallLimit = std::chrono::seconds(5);
constexpr std::string_view kNotAnswering = "Системное хранилище ключей не отвечает";

// Calls that ran past their limit and have not ended yet. Never destroyed, as a call still
// running at exit may end after the statics are gone.
std::atomic<int>& calls_out() {
    static auto* count = new std::atomic<int>(0);
    return *count;
}

// Runs `call` on a thread of its own and waits for it at most `call_limit()`. libsecret's calls
// block on D-Bus with its own 25-second time-out, or with none while a prompt is open.
template <class T>
Result<T> within_limit(std::function<Result<T>()> call) {
    if (calls_out().load() > 0) return unreachable(Error(std::string(kNotAnswering)));
    struct Pending {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<Result<T>> result;
        bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, call = std::move(call)] {
            Result<T> result = call();
            std::lock_guard lock(pending->mutex);
            pending->result.emplace(std::move(result));
            if (pending->abandoned) calls_out().fetch_sub(1);
            pending->ended.notify_one();
        }).detach();
    } catch (const std::system_error& e) {
        return failure(Error(e.what()).context("cannot start the call"));
    }
    std::unique_lock lock(pending->mutex);
    if (pending->ended.wait_for(lock, call_limit(), [&] { return pending->result.has_value(); }))
        return std::move(*pending->result);
    pending->abandoned = true;
    calls_out().fetch_add(1);
    return unreachable(Error(std::string(kNotAnswering)));
}

Result<std::optional<std::string>> read_now(const Entry& names);
Result<void> write_now(const Entry& names, const std::string& secret);
Result<void> remove_now(const Entry& names);

}  // namespace

std::chrono::milliseconds call_limit() { return shortened_limit(kCallLimit, "MIRROWLANE_TEST_KEYRING_LIMIT_MS"); }

Result<std::optional<std::string>> read(std::string_view service_name, std::string_view user_name) {
    Entry names = TRY(entry(service_name, user_name));
    return within_limit<std::optional<std::string>>([names = std::move(names)] { return read_now(names); });
}

Result<void> write(std::string_view service_name, std::string_view user_name, std::string_view secret) {
    Entry names = TRY(entry(service_name, user_name));
    return within_limit<void>(
        [names = std::move(names), secret = std::string(secret)] { return write_now(names, secret); });
}

Result<void> remove(std::string_view service_name, std::string_view user_name) {
    Entry names = TRY(entry(service_name, user_name));
    return within_limit<void>([names = std::move(names)] { return remove_now(names); });
}

namespace {

Result<std::optional<std::string>> read_now(const Entry& names) {
    const ServiceRef service = TRY(connect());
    const Attributes attributes(names);
    GErrorSlot error;
    ItemList found;
    // Without SECRET_SEARCH_ALL only the first match comes back, unlocked items first.
    found.items = secret_service_search_sync(service.get(), nullptr, attributes.table, kLookup, nullptr, error.out());
    if (error.error) return from_gerror(error.error);
    if (!found.items) return std::optional<std::string>();
    auto* item = static_cast<SecretItem*>(found.items->data);
    if (secret_item_get_locked(item)) return locked_entry();
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) return failure(Error("the Secret Service gave no secret for the entry"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

Result<void> write_now(const Entry& names, const std::string& secret) {
    const ServiceRef service = TRY(connect());
    Attributes attributes(names);
    attributes.with_schema_name();
    const std::string label = "Mirrowlane: " + names.service + " / " + names.user;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), kContentType));
    GErrorSlot error;
    // An item with the same attributes in the default collection is replaced, not duplicated.
    if (!secret_service_store_sync(service.get(), nullptr, attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, error.out()))
        return from_gerror(error.error);
    return {};
}

Result<void> remove_now(const Entry& names) {
    const ServiceRef service = TRY(connect());
    const Attributes attributes(names);
    GErrorSlot error;
    ItemList found;
    // Every match goes, in every collection; a locked one that stays locked is a failure rather
    // than a deletion reported as done.
    found.items =
        secret_service_search_sync(service.get(), nullptr, attributes.table, kEveryMatch, nullptr, error.out());
    if (error.error) return from_gerror(error.error);
    for (GList* node = found.items; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) return locked_entry();
        GErrorSlot deleted;
        if (!secret_item_delete_sync(item, nullptr, deleted.out())) return from_gerror(deleted.error);
    }
    return {};
}

}  // namespace
}  // namespace mirrowlane::platform::secrets
