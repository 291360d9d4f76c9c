// Project sync, sharing and project chats end to end: real headless programs, each on its own
// data folder, signed in through the keyring (tests/secrets/run.sh starts one) to accounts of one
// loopback fake of the account service that keeps its state in an SQLite file.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "tests/account/sync_harness.hpp"

namespace mirrowlane::sync_testing {
namespace {

const Json kDaria = Json();  // the fake's own test user, "acct-7f3a"
const Json kOleg = {{"id", "acct-0b11"}, {"name", "Олег Ветров"}, {"email", "oleg@example.com"}};

class SyncEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("MIRROWLANE_TEST_KEYRING_PASSWORD"))
            GTEST_SKIP() << "needs the keyring session that tests/secrets/run.sh starts";
        fake_ = std::make_unique<SyncFake>(root_.path() / "service.db");
        ASSERT_NE(fake_->port(), 0) << "the fake account service did not start";
    }
    std::unique_ptr<Device> device(const std::string& name, const Json& user = kDaria) {
        return std::make_unique<Device>(root_.path() / name, *fake_, user);
    }
    // A project with a root "overview" and a card "leg", on `d`.
    static std::string new_project(const Device& d, const std::string& title) {
        const std::string id = d.ok("create_project", {{"title", title}, {"language", "en"}})["project"]["projectId"];
        d.ok("edit_diagram",
             {{"id", id},
              {"edit",
               {{"cards",
                 {{{"id", "leg"}, {"title", "First leg"}}, {{"id", "overview"}, {"body", "See [leg](card:leg)."}}}},
                {"relations", Json::array()},
                {"removeIds", Json::array()}}}});
        return id;
    }
    static void edit(const Device& d, const std::string& id, const std::string& card, const std::string& title,
                     const std::string& body = "") {
        d.ok("edit_card", {{"id", id}, {"cardId", card}, {"title", title}, {"body", body}});
    }
    static Json card(const Device& d, const std::string& id, const std::string& card_id) {
        const Json project = d.ok("get_project", {{"id", id}})["project"];
        for (const auto& c : project["cards"])
            if (c["id"] == card_id) return c;
        return Json();
    }
    Json last_push() const {
        auto pushes = fake_->requests_to("/api/v1/sync");
        return pushes.empty() ? Json() : Json::parse(unhex(pushes.back()["body"]));
    }

    TempDir root_;
    std::unique_ptr<SyncFake> fake_;
};

TEST_F(SyncEndToEnd, TwoDevicesOfOneAccountKeepOneMapWithConflictsResolvedAndNothingLost) {
    auto a = device("a");
    auto b = device("b");
    const std::string id = new_project(*a, "Journey");

    // A never-synced project goes whole: the header, every card, no before-hashes.
    a->ok("sync_now");
    Json push = last_push();
    ASSERT_EQ(push["patches"].size(), 1u) << push;
    const Json& patch = push["patches"][0];
    EXPECT_EQ(patch["projectId"], id);
    EXPECT_FALSE(patch.contains("beforeHeader"));
    EXPECT_TRUE(patch["delta"].contains("header"));
    for (const auto& [card_id, hash] : patch["beforeCards"].items()) EXPECT_TRUE(hash.is_null()) << card_id;
    EXPECT_EQ(patch["beforeCards"].size(), patch["delta"]["cards"].size());

    // The other device receives it; the fake's restart on its file loses nothing.
    fake_->stop();
    fake_->start();
    ASSERT_NE(fake_->port(), 0);
    b = nullptr;
    b = device("b");
    EXPECT_GE(b->ok("sync_now").get<int>(), 1);
    EXPECT_EQ(b->map_text(id), a->map_text(id));

    // An edit travels the other way, as a patch against the server's copy.
    edit(*b, id, "leg", "First leg, by train");
    b->ok("sync_now");
    push = last_push();
    ASSERT_EQ(push["patches"].size(), 1u);
    EXPECT_EQ(push["patches"][0]["beforeCards"].size(), 1u) << push;
    EXPECT_TRUE(push["patches"][0]["beforeCards"]["leg"].is_string());
    EXPECT_FALSE(push["patches"][0]["delta"].contains("header"));
    EXPECT_GE(a->ok("sync_now").get<int>(), 1);
    EXPECT_EQ(card(*a, id, "leg")["title"], "First leg, by train");

    // Both change the same card: the first sync wins on the server, the second gets a conflict
    // whose alternative is its own version, and choosing it sends that version after all.
    edit(*a, id, "leg", "First leg, by bus");
    edit(*b, id, "leg", "First leg, on foot");
    a->ok("sync_now");
    b->ok("sync_now");
    Json conflicts = b->ok("list_conflicts", {{"id", id}});
    ASSERT_EQ(conflicts.size(), 1u) << conflicts;
    EXPECT_EQ(conflicts[0]["projectId"], id);
    EXPECT_EQ(conflicts[0]["alternative"]["cards"]["leg"]["title"], "First leg, on foot");
    EXPECT_EQ(card(*b, id, "leg")["title"], "First leg, by bus");
    EXPECT_EQ(a->ok("list_conflicts", {{"id", id}}), Json::array());

    Json view = b->ok("resolve_conflict", {{"id", conflicts[0]["id"]}, {"alternative", true}});
    EXPECT_EQ(view["project"]["projectId"], id);
    EXPECT_EQ(b->call("resolve_conflict", {{"id", conflicts[0]["id"]}, {"alternative", true}}).error(),
              "Версия уже выбрана");
    EXPECT_EQ(b->ok("list_conflicts", {{"id", id}}), Json::array());
    b->ok("sync_now");
    push = last_push();
    EXPECT_EQ(push["patches"][0]["resolves"], Json::array({conflicts[0]["id"]})) << push;
    a->ok("sync_now");
    b->ok("sync_now");
    EXPECT_EQ(card(*a, id, "leg")["title"], "First leg, on foot");
    EXPECT_EQ(fake_->get("conflicts"), Json::array());

    // A card removed on one device goes on the other.
    a->ok("edit_diagram", {{"id", id},
                           {"edit",
                            {{"cards", {{{"id", "overview"}, {"body", "No legs yet."}}}},
                             {"relations", Json::array()},
                             {"removeIds", {"leg"}}}}});
    a->ok("sync_now");
    b->ok("sync_now");
    EXPECT_TRUE(card(*b, id, "leg").is_null());

    // Nothing left to send: the push is the cursor and no patches, and both maps are one text.
    a->ok("sync_now");
    EXPECT_EQ(last_push()["patches"], Json::array());
    EXPECT_EQ(a->map_text(id), b->map_text(id));
    EXPECT_EQ(a->ok("account_sync_pending"), false);
}

TEST_F(SyncEndToEnd, AFailedExchangeLeavesTheStoreAsItWasAndTheChangesGoNextTime) {
    auto a = device("a");
    auto b = device("b");
    const std::string id = new_project(*a, "Faults");
    a->ok("sync_now");
    b->ok("sync_now");
    // A's pending edit, and an event of B's waiting on the server, so the faulty replies carry one.
    edit(*a, id, "leg", "Pending on A");
    edit(*b, id, "overview", "Changed on B", "See [leg](card:leg).");
    b->ok("sync_now");

    struct Case {
        const char* name;
        Json arrange;  // {"reply": ...} canned, {"fault": kind}, {"hang": true}
        std::string error;
        bool prefix;
    };
    const std::vector<Case> cases = {
        {"500 with an HTML body",
         {{"reply", {{"status", 500}, {"body", "<html><body>down</body></html>"}}}},
         "Синхронизация вернула HTTP 500 Internal Server Error: проверьте подключение",
         false},
        {"409 with an error code",
         {{"reply", {{"status", 409}, {"body", R"({"error":"SYNC_BUSY"})"}}}},
         "Синхронизация вернула HTTP 409 Conflict: SYNC_BUSY",
         false},
        {"401",
         {{"reply", {{"status", 401}, {"body", R"({"error":"UNAUTHENTICATED"})"}}}},
         "Синхронизация вернула HTTP 401 Unauthorized: UNAUTHENTICATED",
         false},
        {"an empty object",
         {{"reply", {{"status", 200}, {"body", "{}"}}}},
         "Некорректный ответ сервера синхронизации: ",
         true},
        {"not JSON",
         {{"reply", {{"status", 200}, {"body", "<html>"}}}},
         "Некорректный ответ сервера синхронизации: ",
         true},
        {"a negative cursor",
         {{"reply", {{"status", 200}, {"body", R"({"cursor":-1,"events":[]})"}}}},
         "Некорректный ответ сервера синхронизации: ",
         true},
        {"an unknown access",
         {{"reply",
           {{"status", 200},
            {"body", R"({"cursor":9,"events":[{"revision":9,"projectId":"p","delta":{},"conflicts":[],)"
                     R"("resolved":[],"access":"Owner"}]})"}}}},
         "Некорректный ответ сервера синхронизации: ",
         true},
        {"no answer within the limit", {{"hang", true}}, "Сервер синхронизации недоступен: ", true},
        {"a repeated revision", {{"fault", "repeat-revision"}}, "Сервер вернул неверный порядок изменений", false},
        {"a cursor past the last event", {{"fault", "cursor-gap"}}, "Сервер вернул неполную историю изменений", false},
    };
    for (const Case& c : cases) {
        const std::string before = a->store_dump();
        if (c.arrange.contains("reply")) {
            Json canned = c.arrange["reply"];
            canned["path"] = "/api/v1/sync";
            fake_->post("reply", canned);
        } else if (c.arrange.contains("fault")) {
            fake_->post("fault", {{"kind", c.arrange["fault"]}});
        } else {
            fake_->post("hang", {{"path", "/api/v1/sync"}});
        }
        const auto answer = a->call("sync_now");
        if (c.prefix) EXPECT_TRUE(answer.error().starts_with(c.error)) << c.name << ": " << answer.body;
        else EXPECT_EQ(answer.error(), c.error) << c.name;
        EXPECT_EQ(a->store_dump(), before) << c.name;
    }

    // The next good exchange sends the same edit and takes B's.
    EXPECT_GE(a->ok("sync_now").get<int>(), 1);
    EXPECT_EQ(fake_->get("projects")[id]["cards"]["leg"]["title"], "Pending on A");
    EXPECT_EQ(card(*a, id, "overview")["title"], "Changed on B") << a->map_text(id);
}

// A push the server took but whose reply was lost: the device's history still holds those
// operations, so the server rebases the next patch on them. The device's next edit of the same
// card is taken without a conflict; an edit made elsewhere in between still is one.
TEST_F(SyncEndToEnd, AnEditAfterALostReplyRestsOnTheTakenPush) {
    auto a = device("a");
    auto b = device("b");
    const std::string id = new_project(*a, "Lost reply");
    a->ok("sync_now");
    b->ok("sync_now");

    edit(*a, id, "leg", "Taken, reply lost");
    const std::string before = a->store_dump();
    fake_->post("fault", {{"kind", "drop-reply"}});
    EXPECT_TRUE(a->call("sync_now").error().starts_with("Сервер синхронизации недоступен: "));
    EXPECT_EQ(a->store_dump(), before);
    EXPECT_EQ(fake_->get("projects")[id]["cards"]["leg"]["title"], "Taken, reply lost");
    const Json lost = last_push();

    // The client sends what its rules give: the same base and before-hashes, and both
    // operations, the one the server took included, still pending.
    edit(*a, id, "leg", "Edited again");
    a->ok("sync_now");
    Json push = last_push();
    ASSERT_EQ(push["patches"].size(), 1u) << push;
    EXPECT_EQ(push["cursor"], lost["cursor"]);
    EXPECT_EQ(push["patches"][0]["beforeCards"], lost["patches"][0]["beforeCards"]);
    ASSERT_EQ(push["patches"][0]["history"].size(), 2u) << push;
    EXPECT_EQ(push["patches"][0]["history"][0], lost["patches"][0]["history"][0]);
    EXPECT_EQ(a->ok("list_conflicts", {{"id", id}}), Json::array());
    EXPECT_EQ(fake_->get("conflicts"), Json::array());
    EXPECT_EQ(card(*a, id, "leg")["title"], "Edited again");
    EXPECT_EQ(fake_->get("projects")[id]["cards"]["leg"]["title"], "Edited again");
    // Nothing is left pending, and the other device gets the newest text.
    a->ok("sync_now");
    EXPECT_EQ(last_push()["patches"], Json::array());
    b->ok("sync_now");
    EXPECT_EQ(card(*b, id, "leg")["title"], "Edited again");
    EXPECT_EQ(b->map_text(id), a->map_text(id));

    // Lost again, but this time the other device changes the card before A syncs once more:
    // A's edit then competes with B's, and the server's conflict keeps A's version to choose.
    edit(*a, id, "leg", "A, reply lost");
    fake_->post("fault", {{"kind", "drop-reply"}});
    EXPECT_TRUE(a->call("sync_now").error().starts_with("Сервер синхронизации недоступен: "));
    b->ok("sync_now");
    edit(*b, id, "leg", "B, in between");
    b->ok("sync_now");
    edit(*a, id, "leg", "A, once more");
    a->ok("sync_now");
    Json conflicts = a->ok("list_conflicts", {{"id", id}});
    ASSERT_EQ(conflicts.size(), 1u) << conflicts;
    EXPECT_EQ(conflicts[0]["alternative"]["cards"]["leg"]["title"], "A, once more");
    EXPECT_EQ(card(*a, id, "leg")["title"], "B, in between");
}

// A sync reply over the size limit is refused as soon as its declared length or its bytes pass
// the limit, before it is read whole; nothing is stored, and the same changes go next time.
TEST_F(SyncEndToEnd, AReplyOverTheSizeLimitIsRefusedAndStoresNothing) {
    auto a = device("a");
    auto b = device("b");
    const std::string id = new_project(*a, "Large");
    a->ok("sync_now");
    b->ok("sync_now");
    edit(*a, id, "leg", "Pending on A");
    edit(*b, id, "overview", "Changed on B", "See [leg](card:leg).");
    b->ok("sync_now");

    const std::string too_large = "Некорректный ответ сервера синхронизации: ответ больше 256 МиБ";
    struct Case {
        const char* name;
        Json fault;
        std::string error;
    };
    const auto refuse = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const std::string before = a->store_dump();
            fake_->post("fault", c.fault);
            EXPECT_EQ(a->call("sync_now").error(), c.error) << c.name;
            EXPECT_EQ(a->store_dump(), before) << c.name;
        }
    };
    // The program's own limit, against declared lengths: the head alone refuses them (the fake
    // never sends the body).
    refuse({
        {"256 MiB and one byte", {{"kind", "declared"}, {"length", 268435457}}, too_large},
        {"1.5 GiB", {{"kind", "declared"}, {"length", 1610612736}}, too_large},
        {"1.5 GiB with a failed status",
         {{"kind", "declared"}, {"length", 1610612736}, {"status", 502}},
         "Синхронизация вернула HTTP 502 Bad Gateway: проверьте подключение"},
    });

    // A lower limit for this run, so that bodies past it can be sent: a chunked body one byte
    // past it is refused whether it would end or is held open; one of exactly the limit is read.
    a->stop();
    a->start({{"MIRROWLANE_TEST_SYNC_REPLY_LIMIT_BYTES", "65536"}});
    refuse({
        {"one byte past, held open", {{"kind", "padded"}, {"bytes", 65537}, {"hold", true}}, too_large},
        {"one byte past", {{"kind", "padded"}, {"bytes", 65537}}, too_large},
    });
    fake_->post("fault", {{"kind", "padded"}, {"bytes", 65536}});
    EXPECT_GE(a->ok("sync_now").get<int>(), 1);
    EXPECT_EQ(card(*a, id, "overview")["title"], "Changed on B") << a->map_text(id);
    EXPECT_EQ(card(*a, id, "leg")["title"], "Pending on A");
    EXPECT_EQ(fake_->get("conflicts"), Json::array());
}

TEST_F(SyncEndToEnd, SignedOutAndThePendingCheck) {
    auto a = device("a");
    auto b = device("b");
    // Signed out: no request, nothing stored, no conflicts to list.
    a->stop();
    a->sign_out_locally();
    a->start();
    const auto requests = fake_->requests();
    for (const char* command : {"sync_now", "account_sync_pending"})
        EXPECT_EQ(a->call(command).error(), "Войдите в Mirrowlane") << command;
    EXPECT_EQ(a->call("resolve_conflict", {{"id", "c1"}, {"alternative", false}}).error(), "Войдите в Mirrowlane");
    EXPECT_EQ(a->ok("list_conflicts", {{"id", "p"}}), Json::array());
    EXPECT_EQ(fake_->requests(), requests);

    // Both at 0: nothing pending; a change elsewhere makes it pending until synced.
    EXPECT_EQ(b->ok("account_sync_pending"), false);
    new_project(*b, "Elsewhere");
    b->ok("sync_now");
    a->sign_in(kDaria);
    a->stop();
    a->start();
    EXPECT_EQ(a->ok("account_sync_pending"), true);
    a->ok("sync_now");
    EXPECT_EQ(a->ok("account_sync_pending"), false);
    // A session the service no longer accepts is "nothing pending", not a failure.
    for (int status : {401, 403}) {
        fake_->post("reply", {{"path", "/api/v1/sync/revision"},
                              {"status", status},
                              {"body", R"({"error":"UNAUTHENTICATED"})"}});
        EXPECT_EQ(a->ok("account_sync_pending"), false) << status;
    }
    fake_->post("reply", {{"path", "/api/v1/sync/revision"}, {"status", 500}, {"body", "<html>"}});
    EXPECT_EQ(a->call("account_sync_pending").error(), "ACCOUNT_UNAVAILABLE");
}

TEST_F(SyncEndToEnd, AServerThatLostItsHistoryGetsEveryProjectAgainAndNothingLocalIsLost) {
    auto a = device("a");
    auto b = device("b");
    const std::string id = new_project(*a, "Restored");
    a->ok("sync_now");  // revision 1: the copy the server will come back from
    b->ok("sync_now");
    edit(*a, id, "leg", "Second leg");
    a->ok("sync_now");
    edit(*a, id, "overview", "Restored, twice", "See [leg](card:leg).");
    a->ok("sync_now");
    b->ok("sync_now");

    // The server comes back from its old copy: its cursor is below both devices'.
    fake_->post("rewind", {{"account", "acct-7f3a"}, {"revision", 1}});
    const std::string before = a->map_text(id);
    EXPECT_EQ(a->call("sync_now").error(),
              "Сервер синхронизации начал историю изменений заново: проекты будут отправлены на него целиком");
    EXPECT_EQ(a->map_text(id), before);
    EXPECT_EQ(a->ok("account_sync_pending"), true);
    // The other device, also ahead of the server, starts over once too.
    EXPECT_EQ(b->call("sync_now").error(),
              "Сервер синхронизации начал историю изменений заново: проекты будут отправлены на него целиком");

    // Then the project goes whole, and the server's older copies come back as conflicts whose
    // alternatives are this device's versions: choosing them restores every local edit.
    edit(*a, id, "leg", "Edited after the restore");
    a->ok("sync_now");
    Json push = last_push();
    EXPECT_EQ(push["cursor"], 0);
    ASSERT_EQ(push["patches"].size(), 1u);
    for (const auto& [card_id, hash] : push["patches"][0]["beforeCards"].items())
        EXPECT_TRUE(hash.is_null()) << card_id;
    Json conflicts = a->ok("list_conflicts", {{"id", id}});
    ASSERT_EQ(conflicts.size(), 1u) << conflicts;
    EXPECT_EQ(conflicts[0]["alternative"]["cards"]["leg"]["title"], "Edited after the restore");
    EXPECT_EQ(conflicts[0]["alternative"]["cards"]["overview"]["title"], "Restored, twice");
    a->ok("resolve_conflict", {{"id", conflicts[0]["id"]}, {"alternative", true}});
    a->ok("sync_now");
    EXPECT_EQ(fake_->get("projects")[id]["cards"]["leg"]["title"], "Edited after the restore");

    // The other device's copy goes whole as well; it keeps the server's version, and both agree.
    b->ok("sync_now");
    for (const auto& conflict : b->ok("list_conflicts", {{"id", id}}))
        b->ok("resolve_conflict", {{"id", conflict["id"]}, {"alternative", false}});
    b->ok("sync_now");
    a->ok("sync_now");
    EXPECT_EQ(a->map_text(id), b->map_text(id));
    EXPECT_EQ(card(*b, id, "leg")["title"], "Edited after the restore");
}

TEST_F(SyncEndToEnd, SharingByViewAndEditLinksAndApplyingTheLinkedProject) {
    auto owner = device("owner");
    auto guest = device("guest", kOleg);
    const std::string id = new_project(*owner, "Shared");
    owner->ok("sync_now");
    const Json project = owner->ok("get_project", {{"id", id}})["project"];

    // A view link: the share page's address comes with it.
    Json link =
        owner->ok("project_link_request",
                  {{"request", {{"action", "create"}, {"projectId", id}, {"scheme", project}, {"canEdit", false}}}});
    const std::string code = link["code"];
    EXPECT_EQ(link["url"], fake_->origin() + "/p/" + code);
    auto creates = fake_->requests_to("/api/v1/project-links");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_TRUE(unhex(creates[0]["body"]).starts_with(R"({"canEdit":false,"projectId":")"));

    // Local checks send nothing.
    const auto requests = fake_->requests();
    EXPECT_EQ(guest->call("project_link_request", {{"request", {{"action", "join"}, {"code", code + "="}}}}).error(),
              "INVALID_FORM");
    EXPECT_EQ(guest->call("project_link_request", {{"request", {{"action", "join"}, {"code", code.substr(1) + "+"}}}})
                  .error(),
              "INVALID_FORM");
    EXPECT_EQ(owner
                  ->call("project_link_request",
                         {{"request", {{"action", "create"}, {"projectId", "nope"}, {"scheme", 1}, {"canEdit", true}}}})
                  .error(),
              "Проект не найден");
    EXPECT_EQ(guest
                  ->call("project_link_request",
                         {{"request", {{"action", "update"}, {"id", "x"}, {"version", -1}, {"scheme", 1}}}})
                  .status,
              400);
    EXPECT_EQ(fake_->requests(), requests);

    Json joined = guest->ok("project_link_request", {{"request", {{"action", "join"}, {"code", code}}}});
    const std::string shared_id = joined["id"];
    const std::string link_id = joined["projectId"];
    EXPECT_EQ(link_id, "link-" + shared_id);
    // Any spelling of the id asks for the lower-case hyphenated form.
    std::string upper = shared_id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Json shared = guest->ok("project_link_request", {{"request", {{"action", "get"}, {"id", "{" + upper + "}"}}}});
    EXPECT_EQ(shared["access"], "view");
    EXPECT_EQ(fake_->requests_to("/api/v1/shared-projects/" + shared_id).size(), 1u);

    Json copy = shared["scheme"];
    copy["projectId"] = link_id;
    EXPECT_EQ(guest->call("apply_link_project", {{"project", copy}, {"access", "view"}, {"expected", copy}}).error(),
              "SHARE_VERSION_CONFLICT");
    Json unlinked = copy;
    unlinked["projectId"] = "link";
    EXPECT_EQ(guest->call("apply_link_project", {{"project", unlinked}, {"access", "edit"}}).error(),
              "SHARE_READ_ONLY");
    EXPECT_EQ(guest->call("apply_link_project", {{"project", copy}, {"access", "revoked"}}).error(), "SHARE_READ_ONLY");
    Json stored = guest->ok("apply_link_project", {{"project", copy}, {"access", "view"}});
    EXPECT_EQ(stored["access"], "view");
    EXPECT_EQ(guest->call("edit_card", {{"id", link_id}, {"cardId", "leg"}, {"title", "Mine"}, {"body", ""}}).error(),
              "У вас есть доступ только для просмотра");
    EXPECT_EQ(guest
                  ->call("project_link_request",
                         {{"request",
                           {{"action", "update"}, {"id", shared_id}, {"version", shared["version"]}, {"scheme", copy}}}})
                  .error(),
              "SHARE_READ_ONLY");
    EXPECT_EQ(guest
                  ->call("apply_link_project",
                         {{"project", copy}, {"access", "owner"}, {"expected", stored["project"]}})
                  .error(),
              "SHARE_READ_ONLY");
    EXPECT_EQ(guest
                  ->call("project_link_request",
                         {{"request", {{"action", "create"}, {"projectId", link_id}, {"scheme", 1}, {"canEdit", true}}}})
                  .error(),
              "SHARE_READ_ONLY");

    // An edit link: the guest's edit is published and reaches the owner through sync; the
    // guest's own sync never pushes the linked project.
    Json edit_link =
        owner->ok("project_link_request",
                  {{"request", {{"action", "create"}, {"projectId", id}, {"scheme", project}, {"canEdit", true}}}});
    guest->ok("project_link_request", {{"request", {{"action", "join"}, {"code", edit_link["code"]}}}});
    shared = guest->ok("project_link_request", {{"request", {{"action", "get"}, {"id", shared_id}}}});
    EXPECT_EQ(shared["access"], "edit");
    Json view =
        guest->ok("apply_link_project", {{"project", copy}, {"access", "edit"}, {"expected", stored["project"]}});
    EXPECT_EQ(view["access"], "edit");
    edit(*guest, link_id, "leg", "Leg, as the guest sees it");
    guest->ok("sync_now");
    EXPECT_EQ(last_push()["patches"], Json::array());
    Json published = guest->ok("get_project", {{"id", link_id}})["project"];
    guest->ok("project_link_request",
              {{"request",
                {{"action", "update"}, {"id", shared_id}, {"version", shared["version"]}, {"scheme", published}}}});
    EXPECT_EQ(
        guest
            ->call("project_link_request",
                   {{"request",
                     {{"action", "update"}, {"id", shared_id}, {"version", shared["version"]}, {"scheme", published}}}})
            .error(),
        "SHARE_VERSION_CONFLICT");
    EXPECT_GE(owner->ok("sync_now").get<int>(), 1);
    EXPECT_EQ(card(*owner, id, "leg")["title"], "Leg, as the guest sees it") << owner->map_text(id);

    // A sync of another account never touches the linked copy, nor a project of the account
    // that owns it here, even when its server revokes projects of those ids.
    const std::string own = new_project(*guest, "Oleg's own");
    guest->ok("sync_now");
    const std::string linked_before = guest->map_text(link_id), own_before = guest->map_text(own);
    for (const std::string& project_id : {link_id, own})
        fake_->post("access", {{"account", "acct-7f3a"}, {"projectId", project_id}, {"access", "revoked"}});
    guest->stop();
    guest->sign_in(kDaria);
    guest->start();
    guest->ok("sync_now");
    // Another account's linked copy is not even shown to this one.
    EXPECT_EQ(guest->call("get_project", {{"id", link_id}}).error(), "SHARE_READ_ONLY");
    EXPECT_EQ(guest->map_text(own), own_before);
    guest->stop();
    guest->sign_in(kOleg);
    guest->start();
    EXPECT_EQ(guest->map_text(link_id), linked_before);
    EXPECT_EQ(guest->map_text(own), own_before);

    // Only 204 answers null: a success with an empty body is the reader's failure, and a new link
    // without a body has no share page.
    struct Empty {
        const char* path;
        Json request;
        int status;
        std::string body;
        std::optional<std::string> error;  // else the answer is null
    };
    const Json create = {{"action", "create"}, {"projectId", own}, {"scheme", 1}, {"canEdit", false}};
    const Json chats = {{"action", "list"}, {"accountId", "acct-0b11"}, {"projectId", own}};
    const std::string reader = "error decoding response body: " + json::parse_value("").error().joined();
    const Empty empties[] = {
        {"/api/v1/project-links", create, 200, "", reader},
        {"/api/v1/project-links", create, 201, "", reader},
        {"/api/v1/project-links", create, 204, "", std::nullopt},
        {"/api/v1/project-links", create, 200, "null", "INVALID_FORM"},
        {"/api/v1/project-chats", chats, 200, "", reader},
        {"/api/v1/project-chats", chats, 204, "", std::nullopt},
        {"/api/v1/project-chats", chats, 200, "null", std::nullopt},
    };
    for (const Empty& e : empties) {
        fake_->post("reply", {{"path", e.path}, {"status", e.status}, {"body", e.body}});
        const Answer answer = guest->call(e.path == std::string_view("/api/v1/project-links") ? "project_link_request"
                                                                                              : "project_chat_request",
                                          {{"request", e.request}});
        if (e.error) {
            EXPECT_EQ(answer.error(), *e.error) << e.path << " " << e.status << " " << e.body;
        } else {
            EXPECT_EQ(answer.status, 200) << e.path << " " << e.status << ": " << answer.body;
            EXPECT_EQ(answer.json(), Json()) << e.path << " " << e.status << " " << e.body;
        }
    }

    // Leaving answers null (204).
    EXPECT_EQ(guest->ok("project_link_request", {{"request", {{"action", "leave"}, {"id", "urn:uuid:" + shared_id}}}}),
              Json());
    EXPECT_EQ(guest->ok("project_link_request", {{"request", {{"action", "list"}}}}), Json::array());
}

TEST_F(SyncEndToEnd, ProjectChatsTravelWithTheProject) {
    auto a = device("a");
    auto b = device("b");
    const std::string id = new_project(*a, "Chats");
    a->ok("sync_now");
    b->ok("sync_now");

    Json messages = Json::array();
    for (int i = 0; i < 200; ++i) messages.push_back({{"role", "user"}, {"text", "Сообщение " + std::to_string(i)}});
    Json save = {{"action", "save"}, {"accountId", "acct-7f3a"}, {"projectId", id},
                 {"id", "chat-1"},   {"title", "Маршрут"},       {"icon", "route"},
                 {"version", 0},     {"closedAt", nullptr},      {"messages", messages}};
    EXPECT_EQ(a->ok("project_chat_request", {{"request", save}})["version"], 1);
    // The request reaches the service as it was sent.
    auto sent = fake_->requests_to("/api/v1/project-chats");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(unhex(sent[0]["body"])), save);

    Json list = {{"action", "list"}, {"accountId", "acct-7f3a"}, {"projectId", id}};
    EXPECT_EQ(b->ok("project_chat_request", {{"request", list}}), Json::parse(R"([{"id":"chat-1","version":1}])"));
    Json read = {{"action", "read"}, {"accountId", "acct-7f3a"}, {"projectId", id}, {"id", "chat-1"}};
    EXPECT_EQ(b->ok("project_chat_request", {{"request", read}})["messages"], messages);
    EXPECT_EQ(b->call("project_chat_request", {{"request", save}}).error(), "CHAT_VERSION_CONFLICT");

    // Requests not of the signed-in account are refused here.
    const auto requests = fake_->requests();
    for (const Json& request : {Json{{"action", "list"}, {"accountId", "acct-0b11"}, {"projectId", id}},
                                Json{{"action", "list"}, {"projectId", id}}, Json{{"accountId", 7}}, Json::array()})
        EXPECT_EQ(b->call("project_chat_request", {{"request", request}}).error(), "FORBIDDEN") << request;
    EXPECT_EQ(fake_->requests(), requests);

    Json remove = {{"action", "removeProject"}, {"accountId", "acct-7f3a"}, {"projectId", id}};
    EXPECT_EQ(a->ok("project_chat_request", {{"request", remove}}), Json());
    read["id"] = "chat-1";
    EXPECT_EQ(b->call("project_chat_request", {{"request", read}}).error(), "CHAT_NOT_FOUND");
}

}  // namespace
}  // namespace mirrowlane::sync_testing
