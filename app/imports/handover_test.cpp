/*
 * Drives map file imports from command line arguments through the import itself to what it leaves
 * behind: stored rows, the result file beside the map and the event for the page. The Handover
 * fixture gives its tests a TestApp with a valid map already written, and they overwrite that file
 * or add others to provoke each outcome. Imports go in through import_map_file when hand-over
 * files matter and through read_map_file when only the reading and storing do. The longest test
 * runs both entries on two separate apps and compares their stores. The last tests cover the
 * start-up answer, which can be taken once, and an import forwarded to a running instance.
 */
#include "app/imports/handover.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/state/test_app.hpp"
#include "core/history/json_forms.hpp"
#include "core/json/writer.hpp"
#include "core/model/digests.hpp"
#include "core/model/map_file.hpp"
#include "core/store/access.hpp"
#include "core/store/history.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TestApp;

// Ten digits, six lower-case letters, six upper-case letters and ten digits make 32, so each use
// also shows that both cases are accepted and kept as written in the file names.
constexpr std::string_view kId = "0123456789abcdefABCDEF0123456789";
// rootCardId must name one of the cards, here the single card "r". The tests look the stored
// project up as "handed", so changing the id means changing their expectations too.
constexpr std::string_view kMap =
    R"({"schemaVersion":1,"projectId":"handed","title":"Handed","rootCardId":"r","cards":[{"id":"r","title":"R","body":"x"}]})";

// Binary mode keeps the bytes as they are on disk for exact comparison. A file that cannot be
// opened gives an empty string, so a missing result file shows up as a mismatch.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ImportArguments, Shapes) {
    const fs::path cwd = "/launch/here";
    const std::string id(kId);
    struct Case {
        std::vector<std::string> args;
        std::optional<ImportRequest> request;
    };
    // The bad ids fail one at a time: id.substr(1) has 31 digits, id + "0" has 33, and the one
    // starting with "g" has 32 characters but one that is not hexadecimal. The queued cases differ
    // only in the folder name, which must match in case as well.
    const std::vector<Case> cases = {
        {{"prog", "import", "map.json"}, ImportRequest{"/launch/here/map.json"}},
        {{"prog", "import", "/abs/map.json", "--receipt", id}, ImportRequest{"/abs/map.json", id, false}},
        {{"prog", "import", "x/.mirrowlane/project.json", "--queued", id},
         ImportRequest{"/launch/here/x/.mirrowlane/project.json", id, true}},
        {{"prog", "import", "x/.fernhold/project.json", "--queued", id},
         ImportRequest{"/launch/here/x/.fernhold/project.json", id, true}},
        {{"prog", "import", "x/other/project.json", "--queued", id}, std::nullopt},
        {{"prog", "import", "x/.Mirrowlane/project.json", "--queued", id}, std::nullopt},
        {{"prog", "import", "map.json", "--receipt", id.substr(1)}, std::nullopt},
        {{"prog", "import", "map.json", "--receipt", id + "0"}, std::nullopt},
        {{"prog", "import", "map.json", "--receipt", "g" + id.substr(1)}, std::nullopt},
        {{"prog", "import", "map.json", "--receipt", id, "extra"}, std::nullopt},
        {{"prog", "import", "map.json", "--other", id}, std::nullopt},
        {{"prog", "import", "map.json", "--receipt"}, std::nullopt},
        {{"prog", "import", "map.json", "extra"}, std::nullopt},
        {{"prog", "Import", "map.json"}, std::nullopt},
        {{"prog", "import"}, std::nullopt},
        // A path that is not UTF-8 is kept, so that its import can say why it fails; options are not.
        {{"prog", "import", "bad-\xff.json"}, ImportRequest{"/launch/here/bad-\xff.json"}},
        {{"prog", "import", "map.json", "--receipt\xff", id}, std::nullopt},
        {{"prog"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // The defaulted equality compares path, id and the queued flag together, so a request with
        // the right path but the wrong option still fails. The printed arguments tell which row it
        // was.
        EXPECT_EQ(parse_import_arguments(c.args, cwd), c.request) << ::testing::PrintToString(c.args);
    }
}

// GoogleTest builds a new fixture object for each test and calls SetUp before the body, so what
// one test does to `app` is not seen through another's.
class Handover : public ::testing::Test {
protected:
    fs::path map() const { return app.root() / "maps/map.json"; }
    void SetUp() override { app.write("maps/map.json", kMap); }
    TestApp app;
};

TEST_F(Handover, ReceiptWritesTheExactResultAndNoTemporaryFile) {
    auto event = import_map_file({map(), std::string(kId)}, app.state());
    // FAIL returns from the test body, so the dereferences below are reached only with an event
    // present.
    if (!event) FAIL() << "event is empty";
    EXPECT_EQ(*event, (ImportEvent{"handed", std::nullopt}));
    // The result file puts "id" before "error", while the page's answer in the start-up tests has
    // them the other way round. Both texts are compared byte for byte, so neither order can change
    // unnoticed.
    EXPECT_EQ(read_text(app.root() / "maps" / (".import-result-" + std::string(kId) + ".json")),
              "{\"id\":\"handed\",\"error\":null}");
    EXPECT_FALSE(fs::exists(app.root() / "maps" / (".import-writing-" + std::string(kId) + ".tmp")));
    EXPECT_EQ(store::load_project(app.state().store, "handed")->importPath, map().native());
    EXPECT_EQ(store::read_preferences(app.state().store)->lastProject, "handed");
}

TEST_F(Handover, FailureIsReportedInTheResult) {
    // The object is never closed, so the file can be read but not parsed.
    app.write("maps/map.json", "{\"schemaVersion\":1");
    auto event = import_map_file({map(), std::string(kId)}, app.state());
    if (!event || !event->error) FAIL() << "no failure in the result";
    EXPECT_FALSE(event->id);
    // The expected text is built from the event's own error, escaped by the JSON writer. This
    // checks that file and event agree without fixing the parser's wording here.
    std::string expected = "{\"id\":null,\"error\":";
    json::append_string(expected, *event->error);
    expected += "}";
    EXPECT_EQ(read_text(app.root() / "maps" / (".import-result-" + std::string(kId) + ".json")), expected);

    // Without an id the failure is only in the returned event. Its text is the kMapFileUnavailable
    // wording, a colon and the system's message for a path that does not exist.
    auto missing = import_map_file({app.root() / "maps/none.json"}, app.state());
    if (!missing || !missing->error) FAIL() << "no failure in the result";
    EXPECT_EQ(*missing->error, "Файл карты недоступен: No such file or directory");
}

TEST_F(Handover, StaleWritingFileStillImportsWithoutResult) {
    const std::string id(kId);
    // The temporary name depends only on the id, so a leftover from an earlier run occupies it. It
    // must be neither overwritten nor renamed into a result, and failing to leave a result must
    // not undo an import that worked.
    app.write("maps/.import-writing-" + id + ".tmp", "old");
    auto event = import_map_file({map(), id}, app.state());
    if (!event) FAIL() << "event is empty";
    EXPECT_EQ(event->id, "handed");
    EXPECT_FALSE(fs::exists(app.root() / "maps" / (".import-result-" + id + ".json")));
    EXPECT_EQ(read_text(app.root() / "maps" / (".import-writing-" + id + ".tmp")), "old");
}

TEST_F(Handover, QueuedNeedsTheMarkerAndTakesItOnce) {
    const std::string id(kId);
    const fs::path project = app.write("repo/.mirrowlane/project.json", kMap);
    // No marker exists yet, so the request cannot be claimed: the answer is empty rather than an
    // error, and neither a result file nor a project row may appear.
    EXPECT_FALSE(import_map_file({project, id, true}, app.state()));
    EXPECT_FALSE(fs::exists(app.root() / "repo/.mirrowlane" / (".import-result-" + id + ".json")));
    EXPECT_TRUE(store::list_project_rows_with(app.state().store)->empty());

    // The marker's name ends in the request's id and its content is empty; its presence is what
    // counts. Deleting it is the claim, so two instances given the same request cannot both
    // import, and the repeated call at the end finds nothing to claim.
    app.write("repo/.mirrowlane/.import-request-" + id, "");
    auto event = import_map_file({project, id, true}, app.state());
    if (!event) FAIL() << "event is empty";
    EXPECT_EQ(event->id, "handed");
    EXPECT_FALSE(fs::exists(app.root() / "repo/.mirrowlane" / (".import-request-" + id)));
    EXPECT_EQ(read_text(app.root() / "repo/.mirrowlane" / (".import-result-" + id + ".json")),
              "{\"id\":\"handed\",\"error\":null}");
    // The dot folder's parent is the project's repository.
    EXPECT_EQ(store::load_project(app.state().store, "handed")->repository, (app.root() / "repo").native());
    EXPECT_FALSE(import_map_file({project, id, true}, app.state())) << "the marker is gone";
}

TEST_F(Handover, MapFileLimits) {
    // One byte over the limit. Spaces alone are no valid map either, so getting the size message
    // shows that the length is judged before the content is parsed.
    std::string big(model::kMapFileLimit + 1, ' ');
    app.write("maps/big.json", big);
    EXPECT_EQ(error_of(read_map_file(app.state(), app.root() / "maps/big.json")), "Файл карты превышает 12 МиБ");
    app.write("maps/latin1.json", "{\"title\":\"\xe9\"}");
    EXPECT_EQ(error_of(read_map_file(app.state(), app.root() / "maps/latin1.json")),
              "Не удалось прочитать карту в UTF-8: stream did not contain valid UTF-8");
    // Outside a dot folder there is no repository.
    auto view = read_map_file(app.state(), map());
    ASSERT_TRUE(view) << error_of(view);
    EXPECT_FALSE(view->repository);
}

// Only a regular file is read: a pipe or a device is refused at once, without waiting for a
// writer with the operation lock held. Paths are refused, never cut short or stored changed.
TEST_F(Handover, WhatIsNotARegularFileOrAClearPathIsRefused) {
    const fs::path fifo = app.root() / "maps/pipe.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, so the read runs on its own thread,
    // where the test can put a time limit on it.
    auto reading = std::async(std::launch::async, [&] { return read_map_file(app.state(), fifo); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the blocked open go before failing, or the test would never end.
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ::close(writer);
        // Leaving the test destroys `reading`, and the destructor of a future from std::async
        // waits for its thread. That is why the writer above has to release the blocked open
        // first.
        FAIL() << "reading a pipe blocked";
    }
    EXPECT_EQ(error_of(reading.get()), "Файл карты должен быть обычным файлом");
    EXPECT_EQ(error_of(read_map_file(app.state(), "/dev/zero")), "Файл карты должен быть обычным файлом");
    EXPECT_EQ(error_of(read_map_file(app.state(), app.root() / "maps")), "Файл карты должен быть обычным файлом");

    // The content is a valid map and only the name holds a stray byte, so the refusal can come
    // from nothing but the path.
    const fs::path latin1 = app.write("maps/карта-\xe9.json", kMap);
    EXPECT_EQ(error_of(read_map_file(app.state(), latin1)), "Путь к файлу карты не в кодировке UTF-8");
    // The explicit length 5 keeps the null byte; without it the literal would count as empty. Cut
    // at that byte, the path would name the good map.json and the import would wrongly succeed.
    const std::string cut = map().native() + std::string("\0.bak", 5);
    EXPECT_EQ(error_of(read_map_file(app.state(), cut)), "Файл карты недоступен: Путь содержит нулевой байт");
    EXPECT_TRUE(store::list_project_rows_with(app.state().store)->empty());

    // Through the hand-over the failure reaches the receipt.
    auto event = import_map_file({latin1, std::string(kId)}, app.state());
    if (!event) FAIL() << "event is empty";
    EXPECT_EQ(event->error, "Путь к файлу карты не в кодировке UTF-8");
    EXPECT_TRUE(fs::exists(app.root() / "maps" / (".import-result-" + std::string(kId) + ".json")));
}

// A map file's last checks run before its text is written; when they fail nothing is stored, and
// their failure is the answer, before the store's own (a project that is only viewed here).
TEST_F(Handover, AMapThatFailsItsChecksLeavesTheStoreAsItWas) {
    // Joins the first column of the rows of the three tables into one text, one line per row. An
    // empty result therefore means that none of them holds anything, and two equal results mean
    // that projects, history and local edits kept the same values.
    auto rows = [&] {
        std::string out;
        auto connection = store::connect(app.state().store);
        EXPECT_TRUE(connection);
        for (const char* sql : {"SELECT value FROM projects", "SELECT value FROM project_history",
                                "SELECT project_id FROM local_project_edits"}) {
            auto query = connection->prepare(sql);
            EXPECT_TRUE(query);
            while (query->step().value_or(false)) out += std::string(query->column_text(0)) + "\n";
        }
        return out;
    };
    // Enough cards, each as the program writes it, for the checks to run apart.
    std::string cards;
    // Adds c0 to c299, each linking to the root. The raw strings with a link use the delimiter j
    // because the link's closing bracket and quote would end a plain raw string early.
    for (int i = 0; i < 300; ++i)
        cards += R"(,{"id":"c)" + std::to_string(i) + R"j(","title":"C","body":"[R](card:r)"})j";
    auto map_with = [&](std::string_view extra) {
        return R"({"schemaVersion":1,"projectId":"handed","title":"Handed","rootCardId":"r","cards":[{"id":"r","title":"R","body":"x"})" +
               cards + std::string(extra) + "]}";
    };
    // The first map repeats the id c7, which the 300 cards already hold; the second links to a
    // card that does not exist. Both are well-formed JSON, so they fail only in the checks on the
    // map as a whole.
    const std::vector<std::string> failing = {map_with(R"(,{"id":"c7","title":"Again","body":""})"),
                                              map_with(R"j(,{"id":"d","title":"D","body":"[gone](card:nowhere)"})j")};

    for (const std::string& text : failing) {
        // The plain parser serves as the reference: the import has to report the same joined
        // error, whichever way it runs the checks.
        auto expected = model::parse_project_file(text);
        ASSERT_FALSE(expected);
        app.write("maps/failing.json", text);
        EXPECT_EQ(error_of(read_map_file(app.state(), app.root() / "maps/failing.json")), expected.error().joined());
        EXPECT_EQ(rows(), "");
    }

    app.write("maps/good.json", map_with(""));
    ASSERT_TRUE(read_map_file(app.state(), app.root() / "maps/good.json"));
    // The failing maps share the project id of the good one, so from here on they would replace a
    // stored project instead of adding one. The snapshot shows that the old rows survive.
    const std::string stored = rows();
    for (const std::string& text : failing) {
        app.write("maps/failing.json", text);
        EXPECT_EQ(error_of(read_map_file(app.state(), app.root() / "maps/failing.json")),
                  model::parse_project_file(text).error().joined());
        EXPECT_EQ(rows(), stored);
    }

    auto connection = store::connect(app.state().store);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_script("INSERT INTO project_access(id, value) VALUES ('handed', 'view')"));
    // The file that was imported above is now refused by the store, which proves that the
    // view-only row works. Only then does the next check mean something: the broken file must
    // report its own error and not this one.
    EXPECT_EQ(error_of(read_map_file(app.state(), app.root() / "maps/good.json")), store::kViewOnly);
    app.write("maps/failing.json", failing[0]);
    EXPECT_EQ(error_of(read_map_file(app.state(), app.root() / "maps/failing.json")),
              model::parse_project_file(failing[0]).error().joined());
    EXPECT_EQ(rows(), stored);
}

// The command line's import lets go of the map's records and text early; what it stores, the
// map and its history, is what the import that keeps them stores, a first time, over a stored map
// and into an open change, and a map that fails its checks leaves the store as it was. So for a
// small map, and for one large enough to be read by its cards' facts and stored in place.
TEST_F(Handover, TheCommandLineImportStoresWhatTheFullImportStores) {
    // `full` has its own store and takes the import through read_map_file, while the fixture's
    // `app` takes it through import_map_file. Each step has to be applied to both, or the later
    // comparisons mean nothing.
    TestApp full;
    // The rows of the map and of its history, and the cards of each operation: their ids and
    // times are each store's own.
    using Rows = std::pair<std::string, std::vector<std::map<std::string, history::CardChange>>>;
    // Map rows are compared by their text but history rows only by length, since operation ids and
    // times differ between stores. The typeof column tells text from a blob of the same bytes. The
    // cards of each pending operation are added apart, so their content is still compared in full.
    auto rows = [](TestApp& of, const std::string& id) {
        Rows out;
        auto connection = store::connect(of.state().store);
        EXPECT_TRUE(connection);
        auto query = connection->prepare(
            "SELECT value, typeof(value) FROM projects WHERE id = ?1 UNION ALL "
            "SELECT length(value), typeof(value) FROM project_history WHERE project_id = ?1");
        EXPECT_TRUE(query);
        query->bind(1, id);
        while (query->step().value_or(false))
            out.first += std::string(query->column_text(0)) + " " + std::string(query->column_text(1)) + "\n";
        auto operations = store::pending_operations(*connection, id);
        EXPECT_TRUE(operations);
        for (store::Operation& operation : *operations) out.second.push_back(std::move(operation.cards));
        return out;
    };
    // Writes the same text for both apps, imports it each way and requires the same outcome: no
    // error in either, or the same joined message. It also serves maps that are meant to fail, so
    // callers check the rows themselves.
    auto both = [&](const model::Project& map) {
        const std::string text = model::map_file_text(map);
        app.write("maps/big.json", text);
        full.write("maps/big.json", text);
        auto event = import_map_file({app.root() / "maps/big.json"}, app.state());
        ASSERT_TRUE(event);
        auto view = read_map_file(full.state(), full.root() / "maps/big.json");
        EXPECT_EQ(event->error, view ? std::nullopt : std::optional(view.error().joined()));
    };

    // The project ids carry the padding, as in handed0 and handed3000, so the second round again
    // starts with projects that neither store has seen.
    for (const std::size_t padding : {std::size_t{0}, std::size_t{3000}}) {
        const std::string id = "handed" + std::to_string(padding);
        // Cards as the program writes them, so that they are read by their records.
        model::Project map{.projectId = id, .title = "Handed", .rootCardId = "r"};
        map.cards.push_back({.id = "r", .title = "R", .body = "Root."});
        // The ids run down from c399 to c0, so file order differs from id order, and the quotes in
        // the titles need escaping in JSON.
        for (int i = 0; i < 400; ++i)
            map.cards.push_back({.id = "c" + std::to_string(399 - i),
                                 .title = "Card \"" + std::to_string(i) + "\"",
                                 .body = "[Back](card:r) " + std::to_string(i) + std::string(padding, 'x')});
        if (padding > 0) {
            // 400 bodies with 3000 bytes of padding come to over 1,200,000 bytes, above the
            // 1,048,576 asserted here. The card renamed below is c397; no other card links to it,
            // so the map stays valid with an id of mixed case and punctuation.
            ASSERT_GE(model::map_file_text(map).size(), std::size_t{1} << 20);
            map.cards[3].id = "Q.id_-3";
        }
        both(map);
        const Rows first = rows(app, id);
        // A map's text ends in "]}", and the query adds the storage type after a space, so this
        // finds the project row only if it is held as text.
        EXPECT_TRUE(first.first.find("]} text\n") != std::string::npos) << "stored as text";
        EXPECT_TRUE(first.first.ends_with(" text\n")) << "the operation stored as text";
        ASSERT_EQ(first.second.size(), 1u);
        // The first import is recorded as a single operation with an entry for each of the 401
        // cards, the root included.
        EXPECT_EQ(first.second[0].size(), map.cards.size());
        EXPECT_EQ(first, rows(full, id));
        const model::Project loaded = store::load_project(app.state().store, id)->project;
        EXPECT_EQ(loaded, store::load_project(full.state().store, id)->project);
        // The operation's bytes are those of the diff from no map.
        {
            auto connection = store::connect(app.state().store);
            ASSERT_TRUE(connection);
            auto query = connection->prepare("SELECT value FROM project_history WHERE project_id = ?1");
            ASSERT_TRUE(query);
            query->bind(1, id);
            ASSERT_TRUE(query->step().value_or(false));
            const std::string text(query->column_text(0));
            auto operation = history::read_operation(text);
            ASSERT_TRUE(operation) << operation.error().joined();
            // The null pointer stands for the absent earlier map. Id, kind, author and time cannot
            // be recomputed, so they are taken from the stored operation; everything else in the
            // text must come out of the diff.
            history::Operation diff =
                history::diff_cards({operation->id, operation->kind, operation->author}, nullptr, loaded);
            diff.at = operation->at;
            EXPECT_EQ(text, history::operation_to_json(diff));
        }

        // One card changed, one removed and one added, so an import over a stored map meets all
        // three kinds of change. Index 5 is c395 and index 9 is c391, which nothing links to.
        map.cards[5].body = "Changed.";
        map.cards.erase(map.cards.begin() + 9);
        map.cards.push_back({.id = "added", .title = "Added", .body = ""});
        both(map);
        EXPECT_EQ(rows(app, id), rows(full, id));
        // Guards against both imports having left the rows alone, which the comparison above would
        // accept.
        EXPECT_NE(rows(app, id), first);

        // The dangling link makes both imports fail with the same message, and each store has to
        // match the rows from before. The card is mended afterwards because the later steps reuse
        // this map.
        const Rows stored = rows(app, id);
        map.cards[7].body = "[Gone](card:nowhere)";
        both(map);
        EXPECT_EQ(rows(app, id), stored);
        EXPECT_EQ(rows(full, id), stored);

        // An import that loses the race for the write lock runs again, and stores the same.
        map.cards[7].body = "Back.";
        {
            model::Project raced = map;
            raced.projectId = "raced" + std::to_string(padding);
            auto holder = store::connect(app.state().store);
            ASSERT_TRUE(holder);
            // BEGIN IMMEDIATE takes SQLite's write lock at once, so the import into `app` finds it
            // held until the other thread commits after 300 ms. The store of `full` is not locked
            // and gives the undisturbed result.
            ASSERT_TRUE(holder->execute_script("BEGIN IMMEDIATE"));
            auto released = std::async(std::launch::async, [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return holder->execute_script("COMMIT");
            });
            both(raced);
            ASSERT_TRUE(released.get());
            EXPECT_EQ(rows(app, raced.projectId), rows(full, raced.projectId));
            // A single operation shows that the attempt which lost the lock left none of its own
            // behind.
            EXPECT_EQ(rows(app, raced.projectId).second.size(), 1u);
        }

        // A new map imported while a change is open goes into that change's operation.
        map.projectId = "open" + std::to_string(padding);
        // Both changes are named variables and so live to the end of this round. They have to be
        // open during the imports below, one in each store.
        const store::Change change = store::begin_change(app.state().store, store::OperationKind::manual, std::nullopt);
        const store::Change full_change =
            store::begin_change(full.state().store, store::OperationKind::manual, std::nullopt);
        both(map);
        EXPECT_EQ(rows(app, map.projectId), rows(full, map.projectId));
        ASSERT_EQ(rows(app, map.projectId).second.size(), 1u);
        EXPECT_EQ(rows(app, map.projectId).second[0].size(), map.cards.size());

        // So does a new map whose project that change's operation holds already (put there by
        // hand: a project taken out takes its history along).
        map.projectId = "held" + std::to_string(padding);
        // Each store gets a history row under its own change's operation id. The value is the diff
        // from no map to an empty project, so the operation is there but holds no cards, and the
        // import must fill that row rather than add a second one.
        for (auto [of, held] : {std::pair{&app, &change}, std::pair{&full, &full_change}}) {
            auto connection = store::connect(of->state().store);
            ASSERT_TRUE(connection);
            auto insert = connection->prepare(
                "INSERT INTO project_history(project_id, op_id, value, pending) VALUES (?1, ?2, ?3, 1)");
            ASSERT_TRUE(insert);
            insert->bind(1, map.projectId)
                .bind(2, held->context.operationId)
                .bind(3, history::operation_to_json(history::diff_cards(held->context, nullptr, model::Project{})));
            ASSERT_TRUE(insert->execute());
        }
        both(map);
        EXPECT_EQ(rows(app, map.projectId), rows(full, map.projectId));
        ASSERT_EQ(rows(app, map.projectId).second.size(), 1u);
        EXPECT_EQ(rows(app, map.projectId).second[0].size(), map.cards.size());
    }
}

// The store records the hash of every card depended on that the file leaves out.
TEST_F(Handover, AMapFilesMissingDependencyHashesAreFilledIn) {
    app.write("maps/depends.json",
              R"({"schemaVersion":1,"projectId":"dep","title":"Dep","rootCardId":"r","cards":[)"
              R"({"id":"r","title":"R","body":"x"},{"id":"d","title":"D","body":"y","dependsOn":["r"]}]})");
    auto view = read_map_file(app.state(), app.root() / "maps/depends.json");
    ASSERT_TRUE(view) << error_of(view);
    const model::Card* root = model::find_card(view->project, "r");
    const model::Card* dependent = model::find_card(view->project, "d");
    ASSERT_TRUE(root && dependent);
    // The file names the dependency on "r" but gives no hash, so this entry can only come from the
    // import. The hash is that of the root's content, and the stored project has to carry it as
    // well.
    EXPECT_EQ(dependent->dependencyHashes.at("r"), model::card_content_hash(*root));
    EXPECT_EQ(store::load_project(app.state().store, "dep")->project, view->project);
}

TEST_F(Handover, StartupImportIsTakenOnce) {
    // Before any import the answer is null, and it is null again once the event has been taken;
    // the page can ask repeatedly without seeing the same import twice.
    EXPECT_TRUE(take_startup_import(app.state()).is_null());
    const std::vector<std::string> args = {"prog", "import", "map.json"};
    auto event = startup_import(app.state(), args, app.root() / "maps");
    ASSERT_TRUE(event);
    EXPECT_EQ(json::to_text(take_startup_import(app.state())), "{\"error\":null,\"id\":\"handed\"}");
    EXPECT_TRUE(take_startup_import(app.state()).is_null());
    // A command line without an import gives no event at all, which is different from an event
    // with an error.
    EXPECT_FALSE(startup_import(app.state(), std::vector<std::string>{"prog"}, app.root()));
}

// The start-up notice is told once: as the answer when no import came, else beside the import's
// answer as an event, so that neither hides the other.
TEST_F(Handover, TheStartupNoticeIsToldOnceBesideTheImport) {
    std::vector<std::pair<std::string, std::string>> events;
    auto outlet = std::make_shared<Outlet>();
    outlet->event = [&](std::string_view name, std::string_view payload) {
        events.emplace_back(std::string(name), std::string(payload));
    };
    const AppHandle handle{.events = outlet, .state = &app.state()};
    // With no import waiting, the notice itself is the answer: its text goes into "error" and "id"
    // stays null. It is used up by that, so the second call gives null, and no event is sent.
    app.state().startup_notice = "kept";
    EXPECT_EQ(json::to_text(take_startup_import(app.state(), handle)), "{\"error\":\"kept\",\"id\":null}");
    EXPECT_TRUE(take_startup_import(app.state(), handle).is_null());
    EXPECT_TRUE(events.empty());

    app.state().startup_notice = "kept again";
    ASSERT_TRUE(
        startup_import(app.state(), std::vector<std::string>{"prog", "import", "map.json"}, app.root() / "maps"));
    EXPECT_EQ(json::to_text(take_startup_import(app.state(), handle)), "{\"error\":null,\"id\":\"handed\"}");
    // The import has taken the place of the answer, so the notice travels as the one event, in the
    // same shape as a failed import.
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                          {"mirrowlane-import", "{\"error\":\"kept again\",\"id\":null}"}}));
    EXPECT_TRUE(take_startup_import(app.state(), handle).is_null());
}

TEST_F(Handover, ForwardedImportEmitsTheEvent) {
    // The event comes from the task and not from this thread, so the list is guarded by the mutex.
    // These locals are declared before the runner and are therefore destroyed after it, which
    // matters because the callback refers to them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, std::string>> events;
    auto outlet = std::make_shared<Outlet>();
    outlet->event = [&](std::string_view name, std::string_view payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), std::string(payload));
        arrived.notify_all();
    };
    TaskRunner runtime;
    Shell shell{app.state(), AppHandle{.events = outlet, .state = &app.state()}, runtime};
    handle_import_arguments(shell, std::vector<std::string>{"prog", "import", "map.json"}, app.root() / "maps");
    // The extra argument makes this no valid request, so the call returns without starting a task.
    handle_import_arguments(shell, std::vector<std::string>{"prog", "import", "map.json", "junk"}, app.root() / "maps");
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so an event that arrived before the lock was taken
    // is not missed. Waiting releases the mutex, which the callback needs.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].first, "mirrowlane-import");
    EXPECT_EQ(events[0].second, "{\"error\":null,\"id\":\"handed\"}");
}

}  // namespace
}  // namespace mirrowlane::app
