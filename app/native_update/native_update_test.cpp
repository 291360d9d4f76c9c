/*
 * Tests the update commands on three levels: the percentage and version helpers alone, the command
 * bodies against a fake feed and a temporary install tree, and the registered commands through the
 * dispatcher. On the middle level a test publishes a signed package, runs a body with the
 * fixture's settings and then looks at the answer, the installed files, the restart count, the
 * channel messages and the lock. The restart is replaced by a counter, so the test process lives
 * on after a successful install.
 */
#include "app/native_update/native_update.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <mutex>
#include <random>

#include "app/commands/test_support.hpp"
#include "app/config/app_context.hpp"
#include "app/config/plugin_settings.hpp"
#include "core/ai/endpoints.hpp"
#include "tests/fakes/update_feed.hpp"

namespace mirrowlane::native_update {
namespace {

using namespace mirrowlane::testing::update_feed;
namespace updater = platform::updater;

TEST(DownloadPercent, RoundsDownAndCaps) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t received, total, percent;
    };
    // Worked values: 999 of 1000 is 99900 / 1000 = 99, so 100 appears only when everything has
    // arrived. 2^62 × 100 does not fit 64 bits and becomes 2^64 - 1, which divided by 2^63 gives 1
    // instead of 50: too low, but never above the cap.
    for (auto [received, total, percent] :
         std::initializer_list<Case>{{0, 1000, 0},
                                     {9, 1000, 0},
                                     {10, 1000, 1},
                                     {999, 1000, 99},
                                     {1000, 1000, 100},
                                     {4000, 1000, 100},
                                     {1ull << 40, 1ull << 41, 50},
                                     // The product overflows and counts as the largest value.
                                     {1ull << 62, 1ull << 63, 1},
                                     {kMax, kMax, 1},
                                     {kMax, 1, 100}}) {
        EXPECT_EQ(download_percent(received, total), percent) << received << " of " << total;
    }
}

TEST(DownloadProgress, SendsEachHigherPercentOnce) {
    struct Case {
        std::string_view name;
        std::size_t size, chunk;
        std::optional<std::uint64_t> total;
        std::vector<std::uint64_t> sent;
    };
    // Pieces of 3 in 1000 bytes add 0.3 percent each, less than one whole step, so no percentage
    // is skipped and the full run from 1 to 100 is expected.
    std::vector<std::uint64_t> one_to_hundred;
    for (std::uint64_t p = 1; p <= 100; ++p) one_to_hundred.push_back(p);
    // In "more than announced" the first 1000 bytes already send 100; the next two pieces are
    // capped at 100 as well, which is not higher, so nothing follows. The last two cases send
    // nothing, and the zero total must also not reach the division.
    for (const auto& [name, size, chunk, total, sent] : std::vector<Case>{
             {"1,000 bytes in pieces of 3", 1000, 3, 1000, one_to_hundred},
             {"one piece", 1000, 1000, 1000, {100}},
             {"more than announced", 3000, 1000, 1000, {100}},
             {"halves", 1000, 500, 1000, {50, 100}},
             {"no length", 1000, 3, std::nullopt, {}},
             {"zero length", 1000, 3, 0, {}},
         }) {
        SCOPED_TRACE(name);
        std::vector<std::uint64_t> out;
        DownloadProgress progress([&](std::uint64_t percent) { out.push_back(percent); });
        // std::min trims the last piece: after 333 pieces of 3 bytes, one byte is left.
        for (std::size_t at = 0; at < size; at += chunk) progress.on_chunk(std::min(chunk, size - at), total);
        EXPECT_EQ(out, sent);
    }
}

TEST(NewerVersion, ComparesSemanticVersions) {
    struct Case {
        std::string_view published;
        bool newer;
    };
    // The parts compare as numbers, not as text, so 0.1.9 is older than 0.1.10. A pre-release
    // comes before its own release, which makes 0.1.10-rc.1 older, and build metadata does not
    // count, which makes 0.1.10+build.7 equal and therefore not newer.
    for (auto [published, newer] : std::initializer_list<Case>{{"0.1.11", true},
                                                               {"0.2.0", true},
                                                               {"1.0.0-beta.1", true},
                                                               {"0.1.10", false},
                                                               {"0.1.9", false},
                                                               {"0.1.10-rc.1", false},
                                                               {"0.1.10+build.7", false}}) {
        auto out = is_newer_version("0.1.10", published);
        ASSERT_TRUE(out) << published;
        EXPECT_EQ(*out, newer) << published;
    }
    // The leading "v" is not part of a semantic version, and the caller gets an error rather than
    // false.
    auto bad = is_newer_version("0.1.10", "v0.2.0");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().joined(), "invalid version \"v0.2.0\"");
}

// Channel messages as the page would receive them: JSON texts.
struct Received {
    // Messages can arrive on another thread than the one that reads them, as when an install runs
    // under std::async.
    std::mutex mutex;
    std::vector<std::string> messages;

    app::Channel channel() {
        auto outlet = std::make_shared<app::Outlet>();
        // The callback keeps a pointer to this object, so a Received must outlive the work that
        // uses its channel.
        outlet->channel = [this](std::uint64_t id, std::string_view message) {
            EXPECT_EQ(id, 7u);
            std::lock_guard lock(mutex);
            messages.emplace_back(message);
        };
        return app::Channel{7, outlet};
    }
    // Hands out a copy made under the lock and leaves the list as it is, so it can be called
    // again.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// Members are built in the order written and destroyed in reverse. `folder` comes first because
// the keys, the feed and the install tree are given paths from it, and it is then removed last.
class NativeUpdateTest : public ::testing::Test {
protected:
    TempDir folder;
    SigningKey signer{folder.path() / "keys"};
    FakeFeed feed{folder.path()};
    InstalledTree installed{folder.path() / "install"};
    InstallLock lock;
    // Atomic because the restart callback runs on the installing thread, which is not always the
    // test's own.
    std::atomic<int> restarts = 0;

    // The running version is fixed at 0.1.10, so the cases do not depend on this build's number.
    // The restart callback captures the fixture, so the settings must not outlive it.
    updater::Settings settings() {
        return {.endpoints = {feed.url(config::kUpdateFeedPath)},
                .pubkey = signer.pubkey(),
                .current_version = "0.1.10",
                .is_newer = [](std::string_view published) { return is_newer_version("0.1.10", published); },
                .ca_file = feed.ca_file(),
                .program = installed.program,
                .restart = [this]() -> Result<void> {
                    ++restarts;
                    return {};
                }};
    }
    // Publishes `version` as package NAME served as `delivery`, signed by `by`.
    void publish(std::string_view version, std::string_view name, const std::string& bytes,
                 Delivery delivery = Delivery::whole, const SigningKey* by = nullptr, std::string served = {}) {
        // The signature is made over `bytes`, while the feed may deliver `served` instead. Giving
        // a different `served` therefore yields a package whose signature was made for other
        // content.
        const fs::path file = folder.path() / "packages" / std::string(name);
        write_bytes(file, bytes);
        const std::string signature = (by ? *by : signer).sign(file);
        feed.add_package(std::string(name), served.empty() ? bytes : served, delivery);
        // The manifest names the package URL and the signature, so both must exist before it is
        // composed.
        feed.set_manifest(200, manifest(version, feed.url("/packages/" + std::string(name)), signature,
                                        {updater::platform_target()}));
    }
    std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().joined(); }
};

TEST_F(NativeUpdateTest, CheckAnswersTheNewerVersionOrNothing) {
    struct Case {
        std::string_view name;
        int status;
        std::string_view version;
        std::optional<std::string> answer;
    };
    // The answer is the version alone, and only when it is newer: an equal or older one, like a
    // 204 without any body, gives an empty optional and no error.
    for (const auto& [name, status, version, answer] : std::initializer_list<Case>{
             {"no content", 204, "", std::nullopt},
             {"same", 200, "0.1.10", std::nullopt},
             {"older", 200, "0.1.9", std::nullopt},
             {"newer", 200, "0.1.11", "0.1.11"},
             {"pre-release of the next", 200, "0.2.0-beta.1", "0.2.0-beta.1"},
         }) {
        SCOPED_TRACE(name);
        // No package is added under /packages/x, because a check needs only the manifest.
        feed.set_manifest(status, status == 204 ? ""
                                                : manifest(version, feed.url("/packages/x"), "c2ln",
                                                           {updater::platform_target()}));
        auto checked = check_native_update(settings(), {});
        ASSERT_TRUE(checked) << checked.error().joined();
        EXPECT_EQ(*checked, answer);
    }
    feed.set_manifest(200, manifest("v0.2.0", feed.url("/packages/x"), "c2ln", {updater::platform_target()}));
    // The whole text is compared: the updater's sentence, then the parser's message for the
    // version that has the "v".
    EXPECT_EQ(error_of(check_native_update(settings(), {})),
              "Версия в ленте обновлений не читается: invalid version \"v0.2.0\"");
    // A check holds no install lock.
    EXPECT_TRUE(lock.try_lock());
}

// Nothing is published here, and the feed's initial answer counts as "no update", which is false
// and not an error.
TEST_F(NativeUpdateTest, InstallWithoutUpdateAnswersFalse) {
    const auto before = installed.snapshot();
    Received received;
    auto done = install_native_update(settings(), lock, received.channel(), {});
    ASSERT_TRUE(done) << done.error().joined();
    EXPECT_FALSE(*done);
    EXPECT_EQ(installed.snapshot(), before);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(received.taken(), std::vector<std::string>{});
    // One request in all: the manifest was asked for and no package after it.
    EXPECT_EQ(feed.requests(), std::vector<std::string>{std::string(config::kUpdateFeedPath)});
    EXPECT_TRUE(lock.try_lock()) << "the lock was kept";
}

TEST_F(NativeUpdateTest, InstallReportsProgressAndSwapsIn) {
    struct Case {
        std::string_view name;
        Delivery delivery;
    };
    int n = 0;
    for (auto [name, delivery] :
         std::initializer_list<Case>{{"with a length", Delivery::whole}, {"without a length", Delivery::chunked}}) {
        SCOPED_TRACE(name);
        // The version rises with each round, and the settings still report 0.1.10, so both rounds
        // find an update.
        const std::string version = "0.2." + std::to_string(++n);
        // Incompressible and large enough to arrive in many pieces.
        auto entries = good_package(version);
        // Seeding with the round number gives the same filler on every run, so a failure can be
        // repeated.
        std::mt19937 random(n);
        std::string filler;
        for (int i = 0; i < 400'000; ++i) filler.push_back(static_cast<char>(random()));
        entries.push_back({"share/data.bin", filler});
        publish(version, version, make_archive(entries), delivery);

        Received received;
        auto done = install_native_update(settings(), lock, received.channel(), {});
        ASSERT_TRUE(done) << done.error().joined();
        EXPECT_TRUE(*done);
        // One restart for each successful round, hence equal to the round number.
        EXPECT_EQ(restarts, n);
        EXPECT_EQ(installed.snapshot().at("mirrowlane"), program_bytes("version " + version));
        EXPECT_EQ(installed.siblings(), std::vector<std::string>{});
        EXPECT_TRUE(lock.try_lock()) << "the lock was kept";
        // Gives back the permit that the check above has just taken; the next round's install
        // would otherwise be refused.
        lock.unlock();

        auto messages = received.taken();
        // Without an announced length there is no total to divide by, so the channel stays silent
        // although the install succeeds.
        if (delivery == Delivery::chunked) {
            EXPECT_EQ(messages, std::vector<std::string>{});
            continue;
        }
        // Bare whole numbers, rising, from at least 1 to exactly 100.
        ASSERT_GT(messages.size(), 1u);
        std::uint64_t last = 0;
        for (const auto& message : messages) {
            ASSERT_FALSE(message.empty());
            // Digits only: a number sent as a JSON string would show its quotes here.
            ASSERT_EQ(message.find_first_not_of("0123456789"), std::string::npos) << message;
            const std::uint64_t percent = std::stoull(message);
            // Writing the number again must give the same text, which rules out leading zeros.
            EXPECT_EQ(std::to_string(percent), message);
            // `last` starts at 0, so this also refuses a first message of 0.
            EXPECT_GT(percent, last);
            last = percent;
        }
        EXPECT_GE(std::stoull(messages.front()), 1u);
        EXPECT_EQ(messages.back(), "100");
    }
}

TEST_F(NativeUpdateTest, FailedInstallsLeaveTheProgramAndFreeTheLock) {
    SigningKey stranger{folder.path() / "stranger"};
    const std::string package = make_archive(good_package("0.2.0"));
    std::string tampered = package;
    // Flips one bit a third of the way in. The length stays the same, so the size cannot give the
    // change away and the signature has to.
    tampered[tampered.size() / 3] = static_cast<char>(tampered[tampered.size() / 3] ^ 0x01);

    struct Case {
        std::string_view name;
        Delivery delivery;
        const SigningKey* by;
        std::string served;
        std::string error;  // the whole message, or its start when it ends in "…"
    };
    // The first package is intact but signed by a key the settings do not know; the second is
    // signed correctly but delivered changed; the third breaks off during the download. Each
    // failure comes from a different step and must keep its own message.
    const std::vector<Case> cases{
        {"another key", Delivery::whole, &stranger, "", "Пакет обновления подписан другим ключом"},
        {"one byte changed", Delivery::whole, nullptr, tampered,
         "Подпись пакета обновления не совпадает с его содержимым"},
        {"cut short", Delivery::truncated, nullptr, "",
         "Не удалось скачать пакет обновления: Соединение с сервером прервано: …"},
    };
    const auto before = installed.snapshot();
    int n = 0;
    for (const auto& [name, delivery, by, served, error] : cases) {
        SCOPED_TRACE(name);
        publish("0.2.0", "p" + std::to_string(++n), package, delivery, by, served);
        Received received;
        auto done = install_native_update(settings(), lock, received.channel(), {});
        ASSERT_FALSE(done);
        const std::string text = done.error().joined();
        // The updater's message as one message, with no context of the command's own.
        EXPECT_EQ(done.error().cause(), nullptr);
        // "…" takes three bytes in UTF-8, so cutting three leaves the fixed start of the message;
        // what follows depends on the connection error.
        if (error.ends_with("…")) EXPECT_TRUE(text.starts_with(error.substr(0, error.size() - 3))) << text;
        else EXPECT_EQ(text, error);
        // The tree must be the same as before the first case, so the failures may not add up to a
        // change either.
        EXPECT_EQ(installed.snapshot(), before);
        EXPECT_EQ(installed.siblings(), std::vector<std::string>{});
        EXPECT_EQ(restarts, 0);
        EXPECT_TRUE(lock.try_lock()) << "the lock was kept";
        // Frees the permit for the next case, which would otherwise fail with UPDATE_IN_PROGRESS.
        lock.unlock();
    }

    // An empty key makes building the updater fail. The lock is taken before that step, so this
    // early way out has to give it back too.
    updater::Settings keyless = settings();
    keyless.pubkey.clear();
    Received received;
    EXPECT_EQ(error_of(install_native_update(keyless, lock, received.channel(), {})),
              "Проверка обновлений отключена: в этой сборке не задан ключ подписи обновлений");
    EXPECT_TRUE(lock.try_lock()) << "the lock was kept";
}

TEST_F(NativeUpdateTest, SecondInstallFailsAtOnceAndTheFirstGoesOn) {
    publish("0.2.0", "p", make_archive(good_package("0.2.0")));
    // Must come before the first install starts; if the feed answered freely, that install could
    // be over before the second one tries.
    feed.hold();
    Received first_progress;
    auto first = std::async(std::launch::async,
                            [&] { return install_native_update(settings(), lock, first_progress.channel(), {}); });
    // A manifest request proves that the first install already holds the lock, because the lock is
    // taken before the updater sends anything.
    ASSERT_TRUE(feed.wait_for_manifest_requests(1));

    // The second does not queue and asks the feed nothing; a check still runs beside the install.
    Received second_progress;
    auto second = install_native_update(settings(), lock, second_progress.channel(), {});
    EXPECT_EQ(error_of(second), "UPDATE_IN_PROGRESS");
    // Still the first install's request alone: the refusal came before any contact with the feed.
    EXPECT_EQ(feed.requests().size(), 1u);
    // Runs on its own thread because it has to wait for the held feed; called directly, it would
    // block before `release` is reached.
    auto check = std::async(std::launch::async, [&] { return check_native_update(settings(), {}); });
    ASSERT_TRUE(feed.wait_for_manifest_requests(2));

    feed.release();
    auto first_done = first.get();
    ASSERT_TRUE(first_done) << first_done.error().joined();
    EXPECT_TRUE(*first_done);
    auto checked = check.get();
    ASSERT_TRUE(checked) << checked.error().joined();
    EXPECT_EQ(*checked, std::optional<std::string>("0.2.0"));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(installed.snapshot().at("mirrowlane"), program_bytes("version 0.2.0"));
    // The refused call reports no progress, and the first install's messages do not stray into its
    // channel.
    EXPECT_EQ(second_progress.taken(), std::vector<std::string>{});
    EXPECT_FALSE(first_progress.taken().empty());
}

// The feed and its authority as the endpoint configuration names them, with this build's
// settings otherwise; only the signing key is the test's.
TEST_F(NativeUpdateTest, FeedFromTheEndpointsConfiguration) {
    const fs::path endpoints = folder.path() / "endpoints.json";
    // Only the updater's origin is given; the path to the manifest is added by the code under test
    // and checked at the end.
    write_bytes(endpoints, R"({"updater":")" + feed.origin() + R"("})");
    ::setenv("MIRROWLANE_ENDPOINTS", endpoints.c_str(), 1);
    ::setenv("MIRROWLANE_ENDPOINTS_CA", feed.ca_file().c_str(), 1);
    // As start-up does it.
    auto table = ai::endpoints_from_environment();
    ASSERT_TRUE(table) << table.error().joined();
    ai::install_endpoints(std::move(*table));
    auto chosen = update_feed_from_environment();
    // The default table goes back before `chosen` is checked, so a failed assertion there does not
    // leave the test's endpoints installed for other tests.
    ai::install_endpoints(ai::default_endpoints());
    ::unsetenv("MIRROWLANE_ENDPOINTS");
    ::unsetenv("MIRROWLANE_ENDPOINTS_CA");
    ASSERT_TRUE(chosen) << chosen.error().joined();

    auto compiled = compiled_updater_settings(*chosen);
    ASSERT_TRUE(compiled) << compiled.error().joined();
    // The compiled values are compared first, because the key and the program are replaced just
    // below.
    EXPECT_EQ(compiled->current_version, config::program_version());
    EXPECT_EQ(compiled->pubkey, config::built_updater_pubkey());
    EXPECT_EQ(compiled->program, fs::canonical("/proc/self/exe"));
    compiled->pubkey = signer.pubkey();
    // Without this the install would aim at the running test program itself, and the next line
    // likewise keeps the real restart from being called.
    compiled->program = installed.program;
    compiled->restart = settings().restart;

    // `is_newer` still compares with this build's real version, so the number is chosen high
    // enough to count as newer.
    publish("99.0.0", "p", make_archive(good_package("99.0.0")));
    Received received;
    auto done = install_native_update(*compiled, lock, received.channel(), {});
    ASSERT_TRUE(done) << done.error().joined();
    EXPECT_TRUE(*done);
    EXPECT_EQ(installed.snapshot().at("mirrowlane"), program_bytes("version 99.0.0"));
    // The order matters: the manifest from the configured origin first, then the package it names,
    // and nothing else.
    EXPECT_EQ(feed.requests(), (std::vector<std::string>{"/downloads/update-windows.json", "/packages/p"}));
}

// Through the dispatcher, as the page calls them: this build's own configuration.
class NativeUpdateCommandsTest : public app::testing::ShellFixture {
protected:
    void SetUp() override {
        // The test below expects the refusal for an empty key, which a build with a key would not
        // give.
        if (!config::built_updater_pubkey().empty()) GTEST_SKIP() << "this build carries an update-signing key";
        shell.app.state = &state;
        // A working feed is set, so a refusal cannot come from a missing one.
        state.update_feed = {.endpoints = {feed.url(config::kUpdateFeedPath)}, .ca_file = feed.ca_file()};
    }
    TempDir folder;
    FakeFeed feed{folder.path()};
};

TEST_F(NativeUpdateCommandsTest, FailClosedWithoutACompiledInKey) {
    app::CommandTable served;
    register_native_update_commands(served);
    // Offers a higher version, so the refusal cannot be mistaken for "nothing newer".
    feed.set_manifest(200, manifest("9.0.0", feed.url("/packages/x"), "c2ln", {updater::platform_target()}));
    const auto refused =
        app::testing::error_answer("Проверка обновлений отключена: в этой сборке не задан ключ подписи обновлений");
    EXPECT_EQ(call(served, "check_native_update", "{}").answer, refused);
    EXPECT_EQ(call(served, "install_native_update", R"({"progress":{"__channel":3}})").answer, refused);
    // Neither command contacted the feed: the missing key stops them while the updater is being
    // built.
    EXPECT_EQ(feed.requests(), std::vector<std::string>{});

    // The commands share the process's one install lock.
    ASSERT_TRUE(install_lock().try_lock());
    // The same call was refused for its key above. Now the lock answers first, which shows that it
    // is tried before the updater is built and that the command uses the process's lock.
    EXPECT_EQ(call(served, "install_native_update", R"({"progress":{"__channel":3}})").answer,
              app::testing::error_answer("UPDATE_IN_PROGRESS"));
    // This lock lives as long as the process; left taken, it would refuse installs in later tests.
    install_lock().unlock();
}

}  // namespace
}  // namespace mirrowlane::native_update
