/*
 * Carries an update from feed to restart. Updater::build reads the signing key once; check asks
 * the feeds in turn and yields an Update; download streams that package into a staging folder,
 * verifies it there and returns it as a VerifiedPackage; install swaps it in and calls the restart
 * callback. The calls share only the settings, key and timeout fixed by build, and the first three
 * of them pass their results on through return values. Errors gain context on the way up, so a
 * message reads from the failed step to its cause.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>

#include "core/base/atomic_file.hpp"
#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/web_host.hpp"
#include "core/json/value.hpp"
#include "platform/http/url.hpp"

namespace mirrowlane::platform::updater {
namespace {

// Used both as a whole message and as context in front of a lower-level error, so each has to read
// well before a colon.
constexpr std::string_view kSaveFailed = "Не удалось сохранить пакет обновления";
constexpr std::string_view kBadKey = "Ключ подписи обновлений не читается";
constexpr std::string_view kBadSignature = "Подпись пакета обновления не читается";
constexpr std::string_view kPackageTooLarge = "Пакет обновления больше 1 ГиБ";

namespace fs = std::filesystem;

constexpr std::string_view kNoKey = "Проверка обновлений отключена: в этой сборке не задан ключ подписи обновлений";
constexpr std::string_view kNoFeed = "Проверка обновлений отключена: в этой сборке не задан адрес ленты обновлений";
constexpr std::string_view kBundleType = "archive";

// Chosen at compile time. The name ends up in platform_target() and in feed addresses, so it has
// to be spelled as the feed spells it; a processor without a name stops the build.
std::string_view arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "no platform target for this processor"
#endif
}

// The search resumes behind the inserted text, so a value that contains `from` is not expanded
// again. `from` must not be empty, since an empty text is found at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Turns "/{{target}}/%7B%7Barch%7D%7D" into "/linux/x86_64" on that processor. Values go in as
// they are, without URL escaping, and the encoded form matches only with upper-case hex digits.
std::string fill_placeholders(std::string url, std::string_view current_version) {
    const std::pair<std::string_view, std::string_view> values[] = {{"current_version", current_version},
                                                                    {"target", "linux"},
                                                                    {"arch", arch()},
                                                                    {"bundle_type", kBundleType}};
    for (auto [name, value] : values) {
        replace_all(url, "{{" + std::string(name) + "}}", value);
        replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
    }
    return url;
}

// The address to fetch: https as given; plain http only on this machine, and then at the host
// the loopback rule judged, so that no resolver sees a name the rule read as an address.
Result<std::string> check_address(std::string_view url) {
    auto parsed = TRY(http::parse_url(url));
    if (parsed.scheme == "https") return std::string(url);
    if (parsed.scheme == "http" && is_loopback_host(parsed.host)) {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a loopback host is a web host
        parsed.host = *parse_web_host(parsed.host);
        return http::to_string(parsed);
    }
    return Error("Обновления загружаются только по https: " + std::string(url));
}

// A required member that is absent, and one that is null, both fail, though with different
// messages. An optional member gives an empty text in both cases, yet still fails on a number or
// an object. An empty string passes even where the member is required.
Result<std::string> text_member(const json::Value& object, std::string_view key, bool required) {
    auto it = object.find(key);
    if (it == object.end() || (!required && it->is_null())) {
        if (required) return Error("В описании обновления нет поля " + std::string(key));
        return std::string();
    }
    if (!it->is_string()) return Error("Поле " + std::string(key) + " описания обновления должно быть строкой");
    return it->get<std::string>();
}

Result<Update> read_manifest(std::string_view text) {
    auto value = TRY(json::parse_value(text));
    if (!value.is_object()) return Error("Описание обновления должно быть объектом JSON");
    Update update;
    update.version = TRY(text_member(value, "version", true));
    update.notes = TRY(text_member(value, "notes", false));
    update.pub_date = TRY(text_member(value, "pub_date", false));
    // Points at the object that holds "url" and "signature": the manifest itself, or the
    // platform's entry inside it. Both live in `value`, which therefore has to stay alive and
    // unchanged until the two members are read.
    const json::Value* source = &value;
    // Once "platforms" is present it alone decides: a missing entry is an error, and a top-level
    // "url" is not used in its place.
    if (auto platforms = value.find("platforms"); platforms != value.end()) {
        if (!platforms->is_object()) return Error("Поле platforms описания обновления должно быть объектом");
        const std::string target = platform_target();
        auto entry = platforms->find(target);
        if (entry == platforms->end())
            return Error("В ленте обновлений нет пакета для этой платформы (" + target + ")");
        if (!entry->is_object()) return Error("Пакет для " + target + " в описании обновления должен быть объектом");
        source = &*entry;
    }
    update.url = TRY(text_member(*source, "url", true));
    update.signature = TRY(text_member(*source, "signature", true));
    return update;
}

// Digits only: anything else is a length the server did not really give.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
    auto field = headers.find("Content-Length");
    if (!field || field->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), value);
    // from_chars stops quietly at the first character that is not a digit, so "12abc" would read
    // as 12; comparing `end` with the end of the field refuses it. A number too large for 64 bits
    // is reported through `ec`.
    if (ec != std::errc{} || end != field->data() + field->size()) return std::nullopt;
    return value;
}

Result<http::Client> client_for(const Settings& settings, std::chrono::milliseconds timeout, bool follow_redirects) {
    // Connecting may take 12 seconds at most and never longer than the whole request: a timeout of
    // 15 s gives 12 s, one of 5 s gives 5 s.
    return http::Client::create({.connect_timeout = std::min(timeout, std::chrono::milliseconds(12'000)),
                                 .total_timeout = timeout,
                                 .follow_redirects = follow_redirects,
                                 .ca_file = settings.ca_file});
}

Result<void> write_all(int fd, std::string_view bytes) {
    // write may take fewer bytes than offered. With 4 of 10 written, the view shrinks to the
    // remaining 6 and the loop goes on; an interrupting signal only repeats the call.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno).context(std::string(kSaveFailed));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::vector<std::string>> own_arguments() {
    // The kernel bounds a process's arguments itself.
    auto read = read_file("/proc/self/cmdline", std::numeric_limits<std::size_t>::max());
    if (!read) return Error("Не удалось прочитать аргументы программы");
    const std::string& all = *read;
    std::vector<std::string> args;
    // Arguments are separated by NUL bytes: "a\0\0b\0" gives "a", "" and "b". Empty arguments are
    // kept, because dropping one would shift those after it in the restarted program.
    for (std::size_t at = 0; at < all.size();) {
        auto end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, at, end - at);
        at = end + 1;
    }
    return args;
}

}  // namespace

std::string platform_target() { return "linux-" + std::string(arch()); }

Result<Updater> Updater::build(Settings settings, std::chrono::milliseconds request_timeout) {
    // Without a key nothing could be trusted, wherever the feed is.
    if (settings.pubkey.empty()) return Error(std::string(kNoKey));
    if (settings.endpoints.empty()) return Error(std::string(kNoFeed));
    auto key_file = TRY(decode_base64(settings.pubkey).context(std::string(kBadKey)));
    Updater updater;
    updater.key_ = TRY(parse_minisign_key(key_file).context(std::string(kBadKey)));
    // Moved only after the public key has been decoded from it.
    updater.settings_ = std::move(settings);
    updater.request_timeout_ = request_timeout;
    return updater;
}

Result<std::optional<Update>> Updater::check(std::stop_token stop) const {
    // The feed is asked at the address as configured: a redirect is a failure, not a new feed.
    auto client = TRY(client_for(settings_, request_timeout_, false));
    std::optional<Error> failure;
    // The first feed that gives a usable answer ends the loop, and "nothing newer" is such an
    // answer, so later feeds are not asked then. Only a failure leads on to the next address, and
    // the last failure is the one reported.
    for (const auto& endpoint : settings_.endpoints) {
        auto answer = [&]() -> Result<std::optional<Update>> {
            const std::string url = TRY(check_address(fill_placeholders(endpoint, settings_.current_version))
                                            .context("Неверный адрес ленты обновлений"));
            auto fetched =
                client.send({.url = url, .headers = {{"Accept", "application/json"}}, .body_limit = kMaxManifestBytes},
                            stop);
            // Replaced before the context is added below, so the message names the size limit and
            // still says that the feed could not be used.
            if (!fetched && fetched.error().kind() == ErrorKind::too_long)
                fetched = Error("Описание обновления больше 1 МиБ");
            const http::Response reply = TRY(std::move(fetched).context("Лента обновлений недоступна"));
            // Tested before the 2xx range, which includes 204, because that answer has no manifest
            // to parse.
            if (reply.status == 204) return std::nullopt;
            if (reply.status < 200 || reply.status > 299)
                return Error("Лента обновлений ответила статусом " + std::to_string(reply.status));
            Update update = TRY(read_manifest(reply.body).context("Описание обновления не читается"));
            if (!TRY(settings_.is_newer(update.version).context("Версия в ленте обновлений не читается")))
                return std::nullopt;
            // The signature text travels on undecoded; download is where it is parsed.
            update.download_timeout = request_timeout_;
            return update;
        }();
        if (answer) return answer;
        failure = std::move(answer).error();
    }
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): every pass of the loop above returns or sets it
    return std::move(*failure);
}

Result<VerifiedPackage> Updater::download(const Update& update, const ChunkCallback& on_chunk,
                                          const std::function<void()>& on_finish, std::stop_token stop) const {
    const std::string url = TRY(check_address(update.url).context("Неверный адрес пакета обновления"));
    // Decoded and parsed before any request, so an unreadable signature costs no download and
    // creates no staging folder.
    auto signature_file = TRY(decode_base64(update.signature).context(std::string(kBadSignature)));
    auto signature = TRY(parse_minisign_signature(signature_file).context(std::string(kBadSignature)));
    if (settings_.program.empty()) invariant_failed("updater's installed program");

    // Package downloads are commonly redirected to a file host; the signature vouches for the bytes.
    auto client = TRY(client_for(settings_, update.download_timeout, true));
    // Staged beside the installed program's folder. From here on `package` owns the staging
    // folder, and an early return destroys both.
    VerifiedPackage package{TRY(StagingFolder::create(settings_.program.parent_path()))};
    // O_EXCL and O_NOFOLLOW make the open fail if anything, a symbolic link included, already has
    // this name; mode 0600 keeps other users out.
    UniqueFd out{
        ::open(package.staging.package_file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!out) return system_error(errno).context(std::string(kSaveFailed));

    // The three variables are captured by reference and filled in while stream runs; status stays
    // 0 if no response head arrives.
    int status = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    auto fetched =
        client.stream({.url = url, .body_limit = kMaxPackageBytes}, stop,
                      {.on_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
                           // Refusing here ends the transfer before an error page is written as if
                           // it were the package.
                           status = head.status;
                           if (status != 200)
                               return Error("Сервер пакета обновления ответил статусом " + std::to_string(status));
                           total = content_length(head.headers);
                           return http::Flow::proceed;
                       },
                       .on_chunk = [&](std::string_view chunk) -> Result<http::Flow> {
                           received += chunk.size();
                           // Written before it is reported, so progress never runs ahead of the
                           // file.
                           TRY(write_all(out.get(), chunk));
                           if (on_chunk) on_chunk(chunk.size(), total);
                           return http::Flow::proceed;
                       }});
    if (!fetched && fetched.error().kind() == ErrorKind::too_long) fetched = Error(std::string(kPackageTooLarge));
    TRY(std::move(fetched).context("Не удалось скачать пакет обновления"));
    if (status != 200) return Error("Сервер пакета обновления ответил статусом " + std::to_string(status));
    // Possible only when the server gave a length; without one, a body cut short is left for the
    // signature check to catch.
    if (total && received != *total) return Error("Пакет обновления скачан не полностью");
    if (::fsync(out.get()) != 0) return system_error(errno).context(std::string(kSaveFailed));
    // Tells the caller that the bytes have arrived, not that they are genuine: verification comes
    // next and can still fail.
    if (on_finish) on_finish();

    TRY(verify_minisign(key_, signature, package.staging.package_file()));
    return package;
}

Result<void> Updater::install(VerifiedPackage package) const {
    TRY(install_package(package.staging, settings_.program));
    // The staging folder now holds the old contents; they go before the restart.
    package.staging.remove();
    // A successful restart_program does not return, so anything that has to happen must come
    // before this line. The return below is reached when no callback is set or when the callback
    // comes back with success.
    if (settings_.restart) TRY(settings_.restart());
    return {};
}

// execv keeps the process id and the environment; only the program image and the first argument
// are replaced.
Result<void> restart_program(const fs::path& program) {
    auto args = TRY(own_arguments());
    // Makes sure that args[0] exists for the assignment below.
    if (args.empty()) args.emplace_back();
    args[0] = program.string();
    // Holds pointers into the strings of `args`, so `args` must not change once they are taken.
    // execv needs the closing null pointer to find the end.
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Sockets, locks and files of this run must not live on in the next one.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    // Reached only if execv failed. The descriptors were marked for closing, not closed, so this
    // process can go on using them.
    return system_error(errno).context("Не удалось перезапустить программу");
}

}  // namespace mirrowlane::platform::updater
