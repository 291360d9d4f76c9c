// The server list file's reading and writing rules, the transport checks and the views.

#include "app/mcp/server_list.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::app::mcp_servers {
namespace {

// Folds a result into one string so that a single EXPECT_EQ covers both outcomes: success becomes
// "<ok>", and a failure gives its joined message, which the test output then shows.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().joined(); }

// Compares texts rather than records: Server has no equality operator, and its token would differ
// after a round trip anyway.
TEST(McpServerList, WritesThePrettyFormAndReadsItBack) {
    // Between them the two servers cover both states of the optional fields: the first has a token
    // but no catalog id, the second the reverse. The empty second argument must survive as "".
    std::vector<Server> servers = {
        {"a", "Локальный", StdioTransport{"node", {"x.js", ""}, std::nullopt, {"HOME_DIR"}}, std::nullopt, "secret"},
        {"b", "Remote", HttpTransport{"https://example.org/mcp", "TOKEN"}, "context7", std::nullopt},
    };
    const std::string text = server_list_text(servers);
    // The two absent optionals are written differently: a missing `cwd` stays as null, while a
    // missing `catalog_id` leaves its key out.
    EXPECT_EQ(text, R"([
  {
    "id": "a",
    "name": "Локальный",
    "transport": {
      "type": "stdio",
      "command": "node",
      "args": [
        "x.js",
        ""
      ],
      "cwd": null,
      "environment": [
        "HOME_DIR"
      ]
    }
  },
  {
    "id": "b",
    "name": "Remote",
    "transport": {
      "type": "http",
      "url": "https://example.org/mcp",
      "tokenEnvironment": "TOKEN"
    },
    "catalog_id": "context7"
  }
])");
    // The exact text above already excludes the token; this line keeps the memory-only rule
    // checked even when the expected layout is edited.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    auto back = parse_server_list(text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(server_list_text(*back), text);
    EXPECT_EQ(server_list_text({}), "[]");

    // Missing lists read as empty and are written as "[]"; unknown keys are dropped; `type`
    // may stand anywhere.
    auto sparse = parse_server_list(
        R"([{"extra":1,"transport":{"command":"c","type":"stdio"},"name":"n","id":"i","catalog_id":null}]  )");
    ASSERT_TRUE(sparse) << sparse.error().joined();
    // The null `catalog_id` was read as absent, so no key comes back. The two spaces after the
    // closing bracket were accepted too, unlike the stray "x" in the next test.
    EXPECT_EQ(server_list_text(*sparse), R"([
  {
    "id": "i",
    "name": "n",
    "transport": {
      "type": "stdio",
      "command": "c",
      "args": [],
      "cwd": null,
      "environment": []
    }
  }
])");
}

// A bad entry is not skipped: the parse fails as a whole, so a caller never gets a shortened list
// that it might write back.
TEST(McpServerList, RefusesTheWholeFileForOneBadEntry) {
    const std::string ok = R"({"id":"i","name":"n","transport":{"type":"http","url":"u"}})";
    // Proves the basic shape valid first, so each refusal below comes from its one fault.
    EXPECT_TRUE(parse_server_list("[" + ok + "]"));
    // Some near misses of accepted forms: `args` may be missing but not null, and an empty text is
    // an error, not an empty list.
    for (const char* bad : {
             R"([{"id":"i","transport":{"type":"http","url":"u"}}])",  // no name
             R"([{"id":"i","name":"n","transport":{"type":"stdio","command":"c","args":null}}])",
             R"([{"id":"i","id":"j","name":"n","transport":{"type":"http","url":"u"}}])",   // repeated key
             R"([{"id":"i","name":"n","transport":{"type":"http","url":"u","url":"v"}}])",  // repeated inside
             R"([{"id":"i","name":"n","transport":{"type":"sse","url":"u"}}])",
             R"([{"id":1,"name":"n","transport":{"type":"http","url":"u"}}])",
             "",
             "[] x",
             "\xEF\xBB\xBF[]",
         })
        EXPECT_FALSE(parse_server_list(bad)) << bad;
}

TEST(McpServerList, TransportChecks) {
    // Lets each case be a braced list in field order: command, args, cwd, environment. Fields left
    // off keep their defaults.
    auto stdio = [](StdioTransport t) { return error_of(validate_transport(t)); };
    auto http = [](std::string url, std::optional<std::string> token = std::nullopt) {
        return error_of(validate_transport(HttpTransport{std::move(url), std::move(token)}));
    };
    const std::string command = "Укажите команду запуска MCP-сервера";
    const std::string args = "Некорректные аргументы MCP-сервера";
    const std::string cwd = "Укажите абсолютный путь к рабочей папке";
    const std::string env = "Укажите имена переменных окружения, по одному на строку";
    // Leading spaces alone do not fail a command; the next case, with nothing but blanks, does.
    EXPECT_EQ(stdio({"  node"}), "<ok>");
    EXPECT_EQ(stdio({" \t "}), command);
    EXPECT_EQ(stdio({std::string(2049, 'a')}), command);
    // The explicit length 5 keeps the bytes after the NUL; built from the bare literal, the string
    // would stop at "no" and pass.
    EXPECT_EQ(stdio({std::string("no\0de", 5)}), command);
    // The limit is on the count: 64 arguments pass even when empty, 65 do not. The next pair does
    // the same for the length of one argument, 4096 against 4097.
    EXPECT_EQ(stdio({"n", std::vector<std::string>(64, "")}), "<ok>");
    EXPECT_EQ(stdio({"n", std::vector<std::string>(65, "")}), args);
    EXPECT_EQ(stdio({"n", {std::string(4096, 'a')}}), "<ok>");
    EXPECT_EQ(stdio({"n", {std::string(4097, 'a')}}), args);
    // Working folders take this system's form: absolute means it begins with "/".
    EXPECT_EQ(stdio({"n", {}, "/srv/mcp"}), "<ok>");
    // An empty folder is refused, although an absent one passes.
    for (const char* folder : {"", "relative", "C:\\work", "C:", "\\\\server\\share"})
        EXPECT_EQ(stdio({"n", {}, folder}), cwd) << folder;
    // Begins with "/", so only the NUL inside can be the reason for the refusal.
    EXPECT_EQ(stdio({"n", {}, std::string("/a\0b", 4)}), cwd);
    // A leading digit is accepted, as "9B" shows.
    EXPECT_EQ(stdio({"n", {}, std::nullopt, {"_A", "9B", "c_d"}}), "<ok>");
    for (const char* name : {"A-B", "A B", "", "Ж"}) EXPECT_EQ(stdio({"n", {}, std::nullopt, {name}}), env) << name;
    EXPECT_EQ(stdio({"n", {}, std::nullopt, {std::string(129, 'A')}}), env);
    EXPECT_EQ(stdio({"n", {}, std::nullopt, std::vector<std::string>(65, "A")}), env);

    const std::string address = "Укажите HTTP(S)-адрес MCP-сервера без учётных данных";
    EXPECT_EQ(http("https://example.org/mcp"), "<ok>");
    // Even an empty fragment, the bare "#", is refused.
    for (const char* url : {"ftp://example.org/", "https://user@example.org/", "https://u:p@example.org/",
                            "https://example.org/#", "https://example.org/#x"})
        EXPECT_EQ(http(url), address) << url;
    // Only the start is compared; the detail after the colon is left open.
    EXPECT_TRUE(http("example.org/mcp").starts_with("Укажите URL MCP-сервера: "));
    // With a token, plain HTTP passes only for this machine, on any port and in any letter case;
    // HTTPS passes for the private address too.
    for (const char* url : {"http://localhost/mcp", "http://127.0.0.1:9/mcp", "http://[::1]:9/", "http://LOCALHOST/",
                            "https://10.0.0.2/mcp"})
        EXPECT_EQ(http(url, "TOKEN"), "<ok>") << url;
    for (const char* url : {"http://10.0.0.2/mcp", "http://localhost.example.org/", "http://127.0.0.2/"})
        EXPECT_EQ(http(url, "TOKEN"), "Для передачи токена на удалённый MCP-сервер нужен HTTPS") << url;
    // An empty name differs from no name: std::nullopt means that no token is sent and passes.
    EXPECT_EQ(http("https://example.org/", ""), "Укажите имя переменной окружения с токеном");
}

TEST(McpServerList, ViewsAndCatalog) {
    // The three servers take different ways to `address`: two carry built-in catalog ids and show
    // that entry's source, while "registry:x" is not in the catalog and falls back to the URL.
    std::vector<Server> servers = {
        {"f", "Figma", StdioTransport{"/x/node"}, "figma", std::nullopt},
        {"c", "Context7", HttpTransport{"https://mcp.context7.com/mcp"}, "context7", std::nullopt},
        {"d", "Listed", HttpTransport{"https://d.example/mcp"}, "registry:x", std::nullopt},
    };
    EXPECT_EQ(
        server_views_text(servers),
        R"([{"id":"f","name":"Figma","transport":"stdio","address":"Framelink · npm","catalogId":"figma","endpoint":null},)"
        R"({"id":"c","name":"Context7","transport":"http","address":"Upstash","catalogId":"context7","endpoint":"https://mcp.context7.com/mcp"},)"
        R"({"id":"d","name":"Listed","transport":"http","address":"https://d.example/mcp","catalogId":"registry:x","endpoint":"https://d.example/mcp"}])");
    const std::string catalog = catalog_text();
    // The prefix ends inside the second entry, which fixes the key order and the first two places
    // without tying the test to the rest.
    EXPECT_TRUE(catalog.starts_with(
        R"([{"id":"figma","name":"Figma","source":"Framelink · npm","sourceUrl":"https://www.npmjs.com/package/figma-developer-mcp/v/0.13.2","requiresToken":true,"endpoint":null},{"id":"context7")"))
        << catalog;
    EXPECT_NE(catalog.find(R"("id":"deepwiki")"), std::string::npos);
}

TEST(McpServerList, InputReadsTheSameForms) {
    // `url` stands before `type` here, so the reader cannot depend on the order of the keys.
    auto input = read_server_input(json::Value::parse(R"({"name":" x ","transport":{"url":"u","type":"http"}})"));
    ASSERT_TRUE(input) << input.error().joined();
    EXPECT_EQ(std::get<HttpTransport>(input->transport).url, "u");
    EXPECT_FALSE(read_server_input(json::Value::parse(R"({"name":"x","transport":{"type":"ws","url":"u"}})")));
    EXPECT_FALSE(read_server_input(json::Value::parse(R"({"transport":{"type":"http","url":"u"}})")));
}

}  // namespace
}  // namespace mirrowlane::app::mcp_servers
