/*
 * Runs the updater against local servers: a fake feed reached over TLS, a plain HTTP server, and
 * an installed program tree in a temporary folder. A test typically serves a package, publishes a
 * manifest that names it, and then takes the Update from check through download and install.
 * Refusals are compared by message text, and the installed tree, its sibling folders, the request
 * lists and the restart counter show what else happened. Restarting is replaced by a counter,
 * since a real restart would replace the test process.
 */
#include "platform/updater/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/fakes/update_feed.hpp"

namespace mirrowlane::platform::updater {
namespace {

using namespace mirrowlane::testing::update_feed;

// Just the path under which the feed is asked; the entry used from the manifest is picked by
// platform_target().
constexpr std::string_view kFeedPath = "/downloads/update-windows.json";

// Versions of the form D.D.D compare as text; anything else does not read.
Result<bool> newer_than_1_0_0(std::string_view published) {
    if (published.size() != 5 || published[1] != '.' || published[3] != '.') return Error("не версия");
    // Text order equals version order here because each part is one character wide: "1.2.0" is
    // greater, "0.9.9" is smaller, and "1.0.0" is not greater than itself. "1.2" has three
    // characters and is refused above.
    return published > std::string_view("1.0.0");
}

// A plain-HTTP server on this machine that answers every GET with one body and counts requests.
class PlainServer {
public:
    // Binding comes before the thread starts, so the port is already known, and the constructor
    // waits until the server runs, so a test can send its first request at once.
    explicit PlainServer(std::string body) : body_(std::move(body)) {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // Requests are handled on the server's threads while the test thread may be
                // reading the list.
                std::lock_guard lock(mutex_);
                paths_.push_back(request.path);
            }
            response.set_content(body_, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PlainServer() {
        // stop has to come first: it makes listen_after_bind return, and without that join would
        // wait forever.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, so the caller can compare it while the server is still
    // running.
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    std::string body_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

class UpdaterTest : public ::testing::Test {
protected:
    // First, because the keys, the feed and the installed tree are created inside it, and last to
    // be destroyed.
    TempDir folder;
    SigningKey signer{folder.path() / "keys"};
    FakeFeed feed{folder.path()};
    InstalledTree installed{folder.path() / "install"};
    int restarts = 0;

    // A working configuration that a test takes and then spoils in one place. The restart callback
    // captures the fixture, so an updater built from it must not outlive the test.
    Settings settings() {
        return {.endpoints = {feed.url(kFeedPath)},
                .pubkey = signer.pubkey(),
                .current_version = "1.0.0",
                .is_newer = newer_than_1_0_0,
                .ca_file = feed.ca_file(),
                .program = installed.program,
                .restart = [this]() -> Result<void> {
                    ++restarts;
                    return {};
                }};
    }
    Updater updater(Settings with) {
        // The 15 seconds given here come back as Update::download_timeout, which the manifest test
        // checks.
        auto built = Updater::build(std::move(with), std::chrono::seconds(15));
        if (!built) ADD_FAILURE() << built.error().joined();
        return std::move(*built);
    }
    Updater updater() { return updater(settings()); }

    // Serves `bytes` as package NAME, signed by `by` over `signed_bytes` (the same unless given).
    std::string sign_package(std::string_view name, const std::string& bytes, const SigningKey& by,
                             bool legacy = false) {
        // Only writes the file and signs it. Serving is a separate step through feed.add_package,
        // which lets a test serve other bytes than the signed ones, or none.
        const fs::path file = folder.path() / "packages" / std::string(name);
        write_bytes(file, bytes);
        return by.sign(file, legacy);
    }
    // Only the manifest is set. The name is not checked against the served packages, so it may
    // point at a redirect or at nothing.
    void publish(std::string_view version, std::string_view name, const std::string& signature,
                 std::vector<std::string> targets = {platform_target()}) {
        feed.set_manifest(200, manifest(version, feed.url("/packages/" + std::string(name)), signature, targets));
    }
};

TEST_F(UpdaterTest, FailsClosedWithoutFeedOrKey) {
    struct Case {
        std::vector<std::string> endpoints;
        std::string pubkey;
        std::string_view error;
    };
    const std::string key = signer.pubkey();
    // The key line one character short, whatever the length of the comment line above it
    // (minisign writes the key id without its leading zeros).
    std::string file = decode_base64(key).value();
    // The last line break ends the key line, so the character before it is the last one of the
    // key. That leaves 55 of 56 characters, which is no multiple of four.
    file.erase(file.rfind('\n') - 1, 1);
    const std::string short_key_line = encode_base64(file);
    // A text of whole base64 groups, so only the "!" is wrong, whatever the key's length.
    const std::string bad_character = key.substr(0, (key.size() / 4 - 1) * 4 + 2) + "!=";
    // Every row differs from a working configuration in its feed list or its key. key.substr(4)
    // loses one whole base64 group, so it still decodes, but the comment line has lost its first
    // three characters and is no longer recognised.
    for (const auto& [endpoints, pubkey, error] : std::vector<Case>{
             {{"https://downloads.example.org/downloads/update-windows.json"},
              "",
              "Проверка обновлений отключена: в этой сборке не задан ключ подписи обновлений"},
             {{}, key, "Проверка обновлений отключена: в этой сборке не задан адрес ленты обновлений"},
             {{feed.url(kFeedPath)},
              short_key_line,
              "Ключ подписи обновлений не читается: Строка ключа не читается: Неверная длина base64"},
             {{feed.url(kFeedPath)},
              key.substr(4),
              "Ключ подписи обновлений не читается: Ожидались строка комментария и строка ключа"},
             {{feed.url(kFeedPath)}, bad_character, "Ключ подписи обновлений не читается: Недопустимый знак в base64"},
         }) {
        Settings with = settings();
        with.endpoints = endpoints;
        with.pubkey = pubkey;
        auto built = Updater::build(with, std::chrono::seconds(15));
        ASSERT_FALSE(built) << error;
        EXPECT_EQ(built.error().joined(), error);
    }
    // A refusal in build happens before anything is sent to the feed.
    EXPECT_EQ(feed.requests(), std::vector<std::string>{});
}

TEST_F(UpdaterTest, CheckReadsTheManifestForThisPlatform) {
    const std::string target = platform_target();
    const std::string url = feed.url("/packages/p");
    struct Case {
        std::string_view name;
        int status;
        std::string body;
        std::string version;  // empty: no update
        std::string error;    // set: the check fails so
    };
    const std::string newer = manifest("1.2.0", url, "c2ln", {target});
    // Spaces after a JSON value are allowed, so the text keeps its meaning and only its size
    // changes: 1,048,576 bytes pass and 1,048,577 do not. `size` must not be below the length of
    // the manifest.
    auto padded = [&](std::size_t size) { return newer + std::string(size - newer.size(), ' '); };
    // Without an error text a row expects success, and an empty version then means that no update
    // is offered. The 302 row shows that a feed's redirect is not followed. The row listing
    // another platform ahead of this one shows that the entry is found by name, not by position.
    const std::vector<Case> cases{
        {"no content", 204, "", "", ""},
        {"a mebibyte", 200, padded(kMaxManifestBytes), "1.2.0", ""},
        {"a byte more", 200, padded(kMaxManifestBytes + 1), "",
         "Лента обновлений недоступна: Описание обновления больше 1 МиБ"},
        {"same version", 200, manifest("1.0.0", url, "c2ln", {target}), "", ""},
        {"older version", 200, manifest("0.9.9", url, "c2ln", {target}), "", ""},
        {"newer version", 200, manifest("1.2.0", url, "c2ln", {"windows-x86_64", target}), "1.2.0", ""},
        {"one package for all", 200, R"({"version":"1.1.0","url":")" + url + R"(","signature":"c2ln"})", "1.1.0", ""},
        {"server error", 500, "oops", "", "Лента обновлений ответила статусом 500"},
        {"moved", 302, "", "", "Лента обновлений ответила статусом 302"},
        {"not found", 404, "", "", "Лента обновлений ответила статусом 404"},
        {"other platforms only", 200, manifest("1.2.0", url, "c2ln", {"windows-x86_64", "darwin-aarch64"}), "",
         "Описание обновления не читается: В ленте обновлений нет пакета для этой платформы (" + target + ")"},
        {"no version", 200, R"({"url":"x","signature":"y"})", "",
         "Описание обновления не читается: В описании обновления нет поля version"},
        {"no signature", 200, R"({"version":"1.1.0","url":"x"})", "",
         "Описание обновления не читается: В описании обновления нет поля signature"},
        {"number version", 200, R"({"version":2,"url":"x","signature":"y"})", "",
         "Описание обновления не читается: Поле version описания обновления должно быть строкой"},
        {"not an object", 200, "[]", "",
         "Описание обновления не читается: Описание обновления должно быть объектом JSON"},
        {"unreadable version", 200, manifest("1.2", url, "c2ln", {target}), "",
         "Версия в ленте обновлений не читается: не версия"},
    };
    for (const auto& [name, status, body, version, error] : cases) {
        SCOPED_TRACE(name);
        // Replaces the manifest of the previous row; a new updater is built for each row, so
        // nothing carries over between them.
        feed.set_manifest(status, body);
        auto checked = updater().check();
        if (!error.empty()) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().joined(), error);
            continue;
        }
        ASSERT_TRUE(checked) << checked.error().joined();
        if (version.empty()) {
            // No update is a success holding an empty optional, not an error.
            EXPECT_EQ(*checked, std::nullopt);
            continue;
        }
        ASSERT_TRUE(checked->has_value());
        const Update& update = **checked;
        EXPECT_EQ(update.version, version);
        EXPECT_EQ(update.url, url);
        // This text is no valid signature file, yet check accepts it, because signatures are
        // parsed only by download.
        EXPECT_EQ(update.signature, "c2ln");
        EXPECT_EQ(update.download_timeout, std::chrono::seconds(15));
    }
}

TEST_F(UpdaterTest, CheckKeepsTheManifestsTexts) {
    publish("1.1.0", "p", "c2ln");
    // The second half is evaluated only if check succeeded, so a failed result is not
    // dereferenced.
    auto checked = updater().check();
    ASSERT_TRUE(checked && checked->has_value());
    EXPECT_EQ((*checked)->notes, "Исправления");
    EXPECT_EQ((*checked)->pub_date, "2026-05-01T10:00:00Z");
}

TEST_F(UpdaterTest, CheckFillsInTheFeedAddress) {
    Settings with = settings();
    // Mixes the plain and the percent-encoded form and puts one placeholder in the query, so the
    // path and the part after "?" are both covered.
    with.endpoints = {feed.url("/feed/{{target}}/%7B%7Barch%7D%7D/{{current_version}}?bundle={{bundle_type}}")};
    auto checked = updater(with).check();
    ASSERT_TRUE(checked) << checked.error().joined();
    // Takes the processor name from platform_target() by cutting off "linux-", so the expected
    // address holds on whichever processor runs the test.
    const std::string arch = platform_target().substr(std::string_view("linux-").size());
    EXPECT_EQ(feed.requests(), std::vector<std::string>{"/feed/linux/" + arch + "/1.0.0?bundle=archive"});
}

TEST_F(UpdaterTest, CheckTriesTheNextFeedAndRefusesPlainHttpElsewhere) {
    Settings with = settings();
    // The first address is refused by the address rule before any request is made, and the loop
    // goes on to the second. Its failure is dropped once the second feed answers.
    with.endpoints = {"http://downloads.example.org/feed.json", feed.url(kFeedPath)};
    publish("1.1.0", "p", "c2ln");
    auto checked = updater(with).check();
    ASSERT_TRUE(checked) << checked.error().joined();
    EXPECT_TRUE(checked->has_value());

    // With the refused address alone there is no later answer to hide the failure, so its message
    // comes out.
    with.endpoints = {"http://downloads.example.org/feed.json"};
    checked = updater(with).check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().joined(),
              "Неверный адрес ленты обновлений: Обновления загружаются только по https: "
              "http://downloads.example.org/feed.json");
}

TEST_F(UpdaterTest, PlainHttpOnlyOnHostsTheLoopbackRuleAccepts) {
    // The package address in this manifest is not fetched, since the test stops after check.
    PlainServer plain(manifest("1.1.0", feed.url("/packages/p"), "c2ln", {platform_target()}));
    const std::string port = ":" + std::to_string(plain.port());
    struct Case {
        std::string host;
        bool fetched;
    };
    for (const auto& [host, fetched] : std::initializer_list<Case>{{"0x7f.0.0.1", true},
                                                                   {"2130706433", true},
                                                                   {"127.1", true},
                                                                   {"127.attacker.com1", false},
                                                                   {"127.0.0.1.nip.io", false},
                                                                   {"localhost.evil", false}}) {
        Settings with = settings();
        with.endpoints = {"http://" + host + port + "/feed.json"};
        auto checked = updater(with).check();
        if (fetched) {
            ASSERT_TRUE(checked) << host << ": " << checked.error().joined();
            EXPECT_TRUE(checked->has_value()) << host;
        } else {
            ASSERT_FALSE(checked) << host;
            EXPECT_EQ(checked.error().joined(),
                      "Неверный адрес ленты обновлений: Обновления загружаются только по https: " + with.endpoints[0]);
        }
    }
    // One request for each of the three accepted hosts. A refused host that was contacted after
    // all would add a fourth.
    EXPECT_EQ(plain.paths(), std::vector<std::string>(3, "/feed.json"));
}

TEST_F(UpdaterTest, DownloadFollowsRedirectsButNeverFromHttpsToHttp) {
    const std::string package = make_archive(good_package("1.1.0"));
    PlainServer plain(package);
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/packages/real";
    feed.add_package("real", package);
    // For a redirect the second argument is the address to go to, not package content.
    feed.add_package("moved", feed.url("/packages/real"), Delivery::redirect);
    feed.add_package("downgraded", plain_url, Delivery::redirect);
    // One signature serves both parts of the test, because it covers the bytes and not the name or
    // address they came from.
    const std::string signature = sign_package("real", package, signer);

    publish("1.1.0", "moved", signature);
    // The local variable hides the fixture's method of the same name, hence this->.
    Updater updater = this->updater();
    auto update = updater.check();
    ASSERT_TRUE(update && update->has_value());
    // Both callbacks may be left empty; download tests them before calling.
    auto downloaded = updater.download(**update, {}, {});
    ASSERT_TRUE(downloaded) << downloaded.error().joined();

    publish("1.1.0", "downgraded", signature);
    update = updater.check();
    ASSERT_TRUE(update && update->has_value());
    // Assigning the new result drops the first package together with its staging folder. The check
    // for sibling folders at the end relies on that.
    downloaded = updater.download(**update, {}, {});
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().joined(),
              "Не удалось скачать пакет обновления: Переадресация с https на http не допускается: " + plain_url);
    // The redirect is refused before the plain server receives a request, not after its answer.
    EXPECT_EQ(plain.paths(), std::vector<std::string>{});
    EXPECT_EQ(installed.siblings(), std::vector<std::string>{});
}

TEST_F(UpdaterTest, CheckTrustsOnlyTheGivenAuthority) {
    Settings with = settings();
    // Without this file the system's certificates apply, and they do not include the test
    // authority that the feed depends on.
    with.ca_file.reset();
    auto checked = updater(with).check();
    ASSERT_FALSE(checked);
    // Only the start is compared; what follows describes the failed connection in more detail and
    // is left open.
    EXPECT_TRUE(checked.error().joined().starts_with(
        "Лента обновлений недоступна: Не удалось установить защищённое соединение"))
        << checked.error().joined();
}

TEST_F(UpdaterTest, DownloadsVerifiesAndSwapsIn) {
    struct Case {
        std::string_view name;
        Delivery delivery;
        bool legacy;
    };
    // Incremented before use, so the rows publish 1.0.2, 1.0.3 and 1.0.4. All fit the one-digit
    // form that the version rule reads, and all are newer than the configured 1.0.0.
    int version = 1;
    // The tree is not reset between rows: each update replaces the one installed by the row
    // before.
    for (auto [name, delivery, legacy] : std::initializer_list<Case>{
             {"with a length", Delivery::whole, false},
             {"without a length", Delivery::chunked, false},
             {"legacy signature", Delivery::whole, true},
         }) {
        SCOPED_TRACE(name);
        const std::string v = "1.0." + std::to_string(++version);
        const std::string package = make_archive(good_package(v));
        feed.add_package(v, package, delivery);
        publish(v, v, sign_package(v, package, signer, legacy));

        Updater updater = this->updater();
        auto update = updater.check();
        ASSERT_TRUE(update && update->has_value()) << (update ? "none" : update.error().joined());

        std::size_t received = 0;
        std::vector<std::optional<std::uint64_t>> totals;
        int finished = 0;
        auto downloaded = updater.download(
            **update,
            [&](std::size_t length, std::optional<std::uint64_t> total) {
                // on_finish must come after the last piece, so the counter is still 0 whenever a
                // piece arrives.
                EXPECT_EQ(finished, 0) << "a piece after the end";
                received += length;
                totals.push_back(total);
            },
            [&] { ++finished; });
        ASSERT_TRUE(downloaded) << downloaded.error().joined();
        EXPECT_EQ(received, package.size());
        EXPECT_EQ(finished, 1);
        // Without this check the loop below would pass on an empty list and prove nothing about
        // the totals.
        ASSERT_FALSE(totals.empty());
        for (const auto& total : totals) {
            // A chunked answer carries no length, so the callback gets none; otherwise each piece
            // is reported with the full package size.
            if (delivery == Delivery::chunked) EXPECT_EQ(total, std::nullopt);
            else EXPECT_EQ(total, package.size());
        }

        // The counter runs on across the rows, so the increase is compared and not the value.
        const int restarts_before = restarts;
        // install takes the package by value, so the result has to be moved in and is not used
        // afterwards.
        auto done = updater.install(std::move(*downloaded));
        ASSERT_TRUE(done) << done.error().joined();
        EXPECT_EQ(restarts, restarts_before + 1);
        EXPECT_EQ(installed.snapshot().at("mirrowlane"), program_bytes("version " + v));
        // Neither the staging folder nor the old program folder may be left beside the installed
        // one.
        EXPECT_EQ(installed.siblings(), std::vector<std::string>{});
    }
}

TEST_F(UpdaterTest, FailedDownloadsAndInstallsLeaveTheProgramAsItWas) {
    SigningKey stranger{folder.path() / "stranger"};
    const std::string package = make_archive(good_package("1.1.0"));
    std::string tampered = package;
    // Flips a single bit in the middle of the archive; its length stays the same, so a length
    // check cannot notice it.
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
    // Sets byte 18 of the first entry to 183 if it was 62 and to 62 otherwise, so it differs from
    // what good_package made. Signed correctly, this archive passes download and is refused only
    // by install.
    const std::string foreign = [] {
        auto entries = good_package("1.1.0");
        entries[0].content[18] = static_cast<char>(entries[0].content[18] == 62 ? 183 : 62);
        return make_archive(entries);
    }();
    const std::string good_signature = sign_package("good", package, signer);

    struct Case {
        std::string_view name;
        std::string served;
        Delivery delivery;
        std::string signature;
        std::string error;  // the whole message, or its start when it ends in "…"
        bool fails_in_download;
    };
    // A correct signature accompanies most of the damaged deliveries, so the refusal comes from
    // the delivery itself. In "signature of something else" the key is right and only the signed
    // bytes differ, which sets it apart from the row signed by another key.
    const std::vector<Case> cases{
        {"signed by another key", package, Delivery::whole, sign_package("stranger", package, stranger),
         "Пакет обновления подписан другим ключом", true},
        {"one byte changed", tampered, Delivery::whole, good_signature,
         "Подпись пакета обновления не совпадает с его содержимым", true},
        {"one byte changed, no length", tampered, Delivery::chunked, good_signature,
         "Подпись пакета обновления не совпадает с его содержимым", true},
        {"cut short", package, Delivery::truncated, good_signature,
         "Не удалось скачать пакет обновления: Соединение с сервером прервано: …", true},
        {"past a gibibyte", package, Delivery::oversized, good_signature,
         "Не удалось скачать пакет обновления: Пакет обновления больше 1 ГиБ", true},
        {"signature of something else", package, Delivery::whole, sign_package("other", foreign, signer),
         "Подпись пакета обновления не совпадает с его содержимым", true},
        {"unreadable signature", package, Delivery::whole, "c2ln",
         "Подпись пакета обновления не читается: Ожидались четыре строки подписи minisign", true},
        {"built for another processor", foreign, Delivery::whole, sign_package("foreign", foreign, signer),
         "Пакет обновления собран не для этой платформы", false},
    };
    // Taken once, before the first row, so a change left behind by one row would also show in the
    // rows after it.
    const auto before = installed.snapshot();
    int n = 0;
    for (const auto& [name, served, delivery, signature, error, fails_in_download] : cases) {
        SCOPED_TRACE(name);
        const std::string file = "p" + std::to_string(++n);
        feed.add_package(file, served, delivery);
        publish("1.1.0", file, signature);

        Updater updater = this->updater();
        auto update = updater.check();
        ASSERT_TRUE(update && update->has_value());
        // Joins download and install into one result, so the checks below are the same whichever
        // of them fails.
        auto outcome = [&]() -> Result<void> {
            auto downloaded = updater.download(**update, {}, {});
            if (!downloaded) return downloaded.error();
            // Reached only when download succeeded, which is right only for the row that has to
            // fail in install.
            EXPECT_FALSE(fails_in_download) << "downloaded";
            return updater.install(std::move(*downloaded));
        }();
        ASSERT_FALSE(outcome);
        const std::string text = outcome.error().joined();
        // The mark "…" takes three bytes in UTF-8, so cutting three bytes off leaves just the text
        // to compare with the start of the message.
        if (error.ends_with("…")) EXPECT_TRUE(text.starts_with(error.substr(0, error.size() - 3))) << text;
        else EXPECT_EQ(text, error);
        EXPECT_EQ(installed.snapshot(), before);
        EXPECT_EQ(installed.siblings(), std::vector<std::string>{});
        // The restart callback must not run after a failure, be it in download or in install.
        EXPECT_EQ(restarts, 0);
    }
}

TEST_F(UpdaterTest, MissingPackageFailsTheDownload) {
    // The file is signed and named in the manifest but never handed to feed.add_package, so the
    // feed answers 404.
    publish("1.1.0", "absent", sign_package("absent", "x", signer));
    Updater updater = this->updater();
    auto update = updater.check();
    ASSERT_TRUE(update && update->has_value());
    auto downloaded = updater.download(**update, {}, {});
    ASSERT_FALSE(downloaded);
    // The status is refused as soon as the response head arrives, so the message carries the
    // download context in front of it.
    EXPECT_EQ(downloaded.error().joined(),
              "Не удалось скачать пакет обновления: Сервер пакета обновления ответил статусом 404");
    EXPECT_EQ(installed.siblings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirrowlane::platform::updater
