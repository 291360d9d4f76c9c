// The credential store against a real gnome-keyring: the session that run.sh provides, checked
// also through secret-tool, an independent client of the same Secret Service; and, in child
// processes, a missing bus, a bus without a Secret Service and a locked keyring.

#include "platform/secrets/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/sha256.hpp"
#include "tests/secrets/child.hpp"

namespace mirrowlane::platform::secrets {
namespace {

namespace fs = std::filesystem;
using secrets_testing::run;

constexpr std::string_view kUnreachable = "Couldn't access platform secure storage: ";

std::string all_byte_values() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("MIRROWLANE_TEST_KEYRING_PASSWORD"))
            GTEST_SKIP() << "needs the keyring session that tests/secrets/run.sh starts";
        // Every test has service names of its own, so leftovers cannot leak between tests.
        prefix_ = std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    std::string service(std::string_view name) const { return prefix_ + "." + std::string(name); }

    // What secret-tool finds under the attributes: the raw secret of one item, or every item.
    static std::string lookup(const std::string& service, const std::string& user) {
        return run({"secret-tool", "lookup", "service", service, "user", user}).out;
    }
    // secret-tool prints the secret on standard output and the rest of an item on standard error.
    static std::string search(const std::string& service, const std::string& user) {
        auto listing = run({"secret-tool", "search", "--all", "service", service, "user", user});
        return listing.out + listing.err;
    }
    static int count_items(std::string_view listing) {
        int items = 0;
        for (std::size_t at = listing.find("[/"); at != std::string_view::npos; at = listing.find("[/", at + 1))
            ++items;
        return items;
    }

    std::string prefix_;
};

TEST_F(Keyring, ValuesRoundTripByteForByte) {
    struct Case {
        std::string_view name;
        std::string value;
    };
    for (const auto& [name, value] : std::vector<Case>{
             {"text", "sk-test-0123456789abcdef"},
             {"utf8", "пароль: ключ ✓"},
             {"all byte values", all_byte_values()},
             {"empty", ""},
             {"long", std::string(8192, 'k') + std::string("\0\xff", 2)},
         }) {
        const std::string svc = service("roundtrip");
        const std::string user(name);
        ASSERT_TRUE(write(svc, user, value)) << name;
        auto back = read(svc, user);
        ASSERT_TRUE(back) << name << ": " << back.error().joined();
        ASSERT_TRUE(*back) << name;
        EXPECT_EQ(**back, value) << name;
        // Kept as raw bytes, not in a form of our own, so other clients read the same value.
        EXPECT_EQ(lookup(svc, user), value) << name;
        EXPECT_TRUE(remove(svc, user)) << name;
    }
}

TEST_F(Keyring, EntriesCarryOurSchemaAndTheirNames) {
    const std::string svc = service("schema");
    ASSERT_TRUE(write(svc, "someone", "v"));
    const std::string listing = search(svc, "someone");
    EXPECT_NE(listing.find("schema = app.fernhold.reader.Credential\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("attribute.service = " + svc + "\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("attribute.user = someone\n"), std::string::npos) << listing;
    EXPECT_TRUE(remove(svc, "someone"));
}

TEST_F(Keyring, MissingIsNoneAndRemovingItSucceeds) {
    const std::string svc = service("missing");
    auto absent = read(svc, "nobody");
    ASSERT_TRUE(absent) << absent.error().joined();
    EXPECT_FALSE(*absent);
    EXPECT_TRUE(remove(svc, "nobody"));

    ASSERT_TRUE(write(svc, "once", "x"));
    EXPECT_TRUE(remove(svc, "once"));
    EXPECT_TRUE(remove(svc, "once"));
    auto gone = read(svc, "once");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_EQ(count_items(search(svc, "once")), 0);
}

TEST_F(Keyring, WritingAgainReplacesTheOneEntry) {
    const std::string svc = service("replace");
    ASSERT_TRUE(write(svc, "user", "first value"));
    ASSERT_TRUE(write(svc, "user", "second"));
    auto back = read(svc, "user");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, "second");
    EXPECT_EQ(count_items(search(svc, "user")), 1);
    EXPECT_TRUE(remove(svc, "user"));
}

TEST_F(Keyring, ServicesAndUsersAreKeptApart) {
    // Names that share prefixes, so that a match on part of a name would show.
    struct Entry {
        std::string service;
        std::string user;
        std::string value;
    };
    const std::vector<Entry> entries{
        {service("a"), "u", "a/u"},     {service("a"), "u2", "a/u2"}, {service("a"), "", "a/empty"},
        {service("a.b"), "u", "a.b/u"}, {service("ab"), "u", "ab/u"},
    };
    for (const auto& entry : entries) ASSERT_TRUE(write(entry.service, entry.user, entry.value)) << entry.value;
    for (const auto& entry : entries) {
        auto back = read(entry.service, entry.user);
        ASSERT_TRUE(back && *back) << entry.value;
        EXPECT_EQ(**back, entry.value);
    }

    ASSERT_TRUE(remove(service("a"), "u"));
    auto removed = read(service("a"), "u");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    for (const auto& entry : entries) {
        if (entry.value == "a/u") continue;
        auto back = read(entry.service, entry.user);
        ASSERT_TRUE(back && *back) << entry.value << " went with a/u";
        EXPECT_EQ(**back, entry.value);
        EXPECT_TRUE(remove(entry.service, entry.user));
    }
}

TEST_F(Keyring, NamesThatCannotTravelAreRefused) {
    const std::string svc = service("names");
    ASSERT_TRUE(write(svc, "a", "kept"));
    struct Case {
        std::string service;
        std::string user;
        std::string_view message;
    };
    for (const auto& [bad_service, bad_user, message] : std::vector<Case>{
             // Cut at the NUL, this would be the entry above.
             {svc, std::string("a\0b", 3),
              "Platform secure storage failure: the user name is not UTF-8 text without NUL bytes"},
             {svc + std::string("\0x", 2), "a",
              "Platform secure storage failure: the service name is not UTF-8 text without NUL bytes"},
             {svc, "\xff", "Platform secure storage failure: the user name is not UTF-8 text without NUL bytes"},
         }) {
        auto written = write(bad_service, bad_user, "other");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().joined(), message);
        auto read_back = read(bad_service, bad_user);
        ASSERT_FALSE(read_back);
        EXPECT_EQ(read_back.error().joined(), message);
        auto removed = remove(bad_service, bad_user);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().joined(), message);
    }
    auto kept = read(svc, "a");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, "kept");
    EXPECT_TRUE(remove(svc, "a"));
}

// Each operation in a probe process of its own, against a store that cannot serve it. A failure
// must be reported as one, never read as "missing" or as a deletion done, and must not carry the
// secret.
TEST_F(Keyring, AnUnreachableOrLockedStoreFailsEveryOperation) {
    constexpr std::string_view kSecret = "probe-secret-0451";
    // Each probe call prints one line: "read: ...", "write: ...", "remove: ...".
    const std::string operations =
        "printf 'read: '; \"$PROBE\" read test.unreachable user; "
        "printf 'write: '; printf %s \"$SECRET\" | \"$PROBE\" write test.unreachable user2; echo; "
        "printf 'remove: '; \"$PROBE\" remove test.unreachable user; echo";
    // Stores the entry and ends the keyring daemon; the next call starts a new one, which loads
    // the keyring from its file, locked, as at the start of a session that did not unlock it.
    // Then it tries the operations and lists what is still stored.
    const std::string bus =
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.";
    const std::string locked =
        "printf %s \"$SECRET\" | \"$PROBE\" write test.unreachable user || exit 1; "
        "pid=$(" +
        bus +
        "GetConnectionUnixProcessID org.freedesktop.secrets | sed 's/.*uint32 \\([0-9]*\\).*/\\1/'); "
        "kill \"$pid\" || exit 1; "
        "while " +
        bus + "NameHasOwner org.freedesktop.secrets | grep -q true; do sleep 0.05; done; " + operations +
        "; printf 'stored: '; gdbus call --session --dest org.freedesktop.secrets --object-path "
        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.SearchItems "
        "\"{'service': 'test.unreachable', 'user': 'user'}\"";
    struct Case {
        std::string_view name;
        std::vector<std::string> command;
        secrets_testing::EnvChanges env;
        std::string read, write, remove;  // the exact text, or a prefix when it ends in ": "
    };
    const std::string no_bus = (fs::temp_directory_path() / "mirrowlane-no-such-bus").native();
    const std::string cannot_reach = std::string(kUnreachable) + "cannot reach the Secret Service on the session bus: ";
    const std::string no_service =
        cannot_reach + "The name org.freedesktop.secrets was not provided by any .service files";
    const std::string locked_entry = std::string(kUnreachable) + "the keyring holding the entry is locked";
    const std::string not_answering = std::string(kUnreachable) + "Системное хранилище ключей не отвечает";
    const fs::path ready = fs::temp_directory_path() / ("mirrowlane-silent-keyring-" + std::to_string(::getpid()));
    const std::string silent =
        "python3 \"$FAKE\" > \"$READY\" & fake=$!; "
        "until grep -q READY \"$READY\" 2>/dev/null; do sleep 0.05; done; " +
        operations + "; kill $fake";
    for (const auto& c : std::vector<Case>{
             {"no session bus",
              {"sh", "-c", operations},
              {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + no_bus}, {"DISPLAY", std::nullopt}},
              cannot_reach,
              cannot_reach,
              cannot_reach},
             {"a bus without a Secret Service",
              // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the configuration's path is joined to its option
              {"dbus-run-session", "--config-file=" MIRROWLANE_BUS_WITHOUT_SERVICES, "--", "sh", "-c", operations},
              {},
              no_service,
              no_service,
              no_service},
             {"a locked keyring",
              {MIRROWLANE_KEYRING_SESSION, "sh", "-c", locked},
              {},
              locked_entry,
              std::string(kUnreachable),
              locked_entry},
             // Each call waits for the limit, then gives up: out of reach, never missing.
             {"a Secret Service that never answers",
              // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the configuration's path is joined to its option
              {"dbus-run-session", "--config-file=" MIRROWLANE_BUS_WITHOUT_SERVICES, "--", "sh", "-c", silent},
              {{"FAKE", MIRROWLANE_SILENT_SECRET_SERVICE},
               {"READY", ready.native()},
               {"MIRROWLANE_TEST_KEYRING_LIMIT_MS", "300"}},
              not_answering,
              not_answering,
              not_answering},
         }) {
        secrets_testing::EnvChanges env = c.env;
        env["PROBE"] = MIRROWLANE_SECRETS_PROBE;
        env["SECRET"] = std::string(kSecret);
        auto finished = run(c.command, env);
        const std::string& out = finished.out;
        EXPECT_EQ(out.find(kSecret), std::string::npos) << c.name << ": the secret was printed";
        EXPECT_EQ(finished.err.find(kSecret), std::string::npos) << c.name << ": the secret was printed";
        for (const auto& [verb, expected] :
             {std::pair<std::string, std::string>{"read", c.read}, {"write", c.write}, {"remove", c.remove}}) {
            const std::string head = verb + ": error: ";
            const auto at = out.find(head);
            ASSERT_NE(at, std::string::npos) << c.name << ", " << verb << ":\n" << out << finished.err;
            const std::string line = out.substr(at + head.size(), out.find('\n', at) - at - head.size());
            if (expected.ends_with(": ")) {
                EXPECT_TRUE(line.starts_with(expected)) << c.name << ", " << verb << ": " << line;
                EXPECT_GT(line.size(), expected.size()) << c.name << ", " << verb << ": no description";
            } else {
                EXPECT_EQ(line, expected) << c.name << ", " << verb;
            }
        }
        if (c.name == "a locked keyring") {
            // The failed removal left the entry where it was.
            const auto stored = out.find("stored: ");
            ASSERT_NE(stored, std::string::npos) << out;
            EXPECT_NE(out.find("/org/freedesktop/secrets/collection/login/", stored), std::string::npos) << out;
        }
    }
    std::error_code ignored;
    fs::remove(ready, ignored);
}

// Commands reach the store from worker threads at the same time.
TEST_F(Keyring, ThreadsUseTheStoreAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::vector<std::string> failures(kThreads);
    {
        std::vector<std::jthread> threads;
        threads.reserve(static_cast<std::size_t>(kThreads));
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                const std::string svc = service("threads");
                const std::string user = "user" + std::to_string(t);
                for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
                    const std::string value = user + "/" + std::to_string(round);
                    if (auto w = write(svc, user, value); !w) failures[t] = w.error().joined();
                    else if (auto r = read(svc, user); !r || !*r || **r != value) failures[t] = "read back wrong";
                }
                if (auto gone = remove(svc, user); !gone && failures[t].empty()) failures[t] = gone.error().joined();
            });
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace mirrowlane::platform::secrets
