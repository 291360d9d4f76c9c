// The environment keys at start, without a credential store: a usable key wins, anything else is
// no key (and with no reachable store the provider stays unconnected).

#include "app/ai_connections/credentials.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace mirrowlane::app {
namespace {

TEST(LoadProviderCredential, EnvironmentKeysTrimmedCheckedAndBlankOnesLeftOut) {
    // No session bus: the store cannot be reached, so only the environment can connect.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved_bus = bus ? bus : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mirrowlane-test-bus", 1);
    struct Case {
        const char* variable;
        const char* value;  // null: unset
        ai::ApiProvider provider;
        const char* key;  // null: no key
    };
    const Case cases[] = {
        {"OPENAI_API_KEY", "sk-openai\n", ai::ApiProvider::openai, "sk-openai"},
        {"ANTHROPIC_API_KEY", "  sk-claude ", ai::ApiProvider::claude, "sk-claude"},
        {"MOONSHOT_API_KEY", " \t\n", ai::ApiProvider::kimi, nullptr},
        {"XAI_API_KEY", "", ai::ApiProvider::grok, nullptr},
        {"GEMINI_API_KEY", nullptr, ai::ApiProvider::gemini, nullptr},
        // A line break inside would reach a request header: no key.
        {"OPENROUTER_API_KEY", "sk-or\r\nX-Injected: 1", ai::ApiProvider::openrouter, nullptr},
    };
    for (const Case& c : cases) {
        if (c.value) ::setenv(c.variable, c.value, 1);
        else ::unsetenv(c.variable);
    }
    AiConnections connections;
    load_ai_connections(connections, "/tmp/data");
    EXPECT_EQ(connections.credential_scope, credential_scope_of("/tmp/data"));
    EXPECT_EQ(connections.credential_scope.size(), 64u);
    for (const Case& c : cases) {
        auto it = connections.credentials.value.find(c.provider);
        if (c.key) {
            ASSERT_NE(it, connections.credentials.value.end()) << c.variable;
            EXPECT_EQ(it->second, ai::ProviderCredential(ai::ApiKeyCredential{c.key})) << c.variable;
        } else {
            EXPECT_EQ(it, connections.credentials.value.end()) << c.variable;
        }
        ::unsetenv(c.variable);
    }
    EXPECT_EQ(credentialed_providers(connections), (std::vector<std::string>{"openai", "claude"}));
    EXPECT_TRUE(oauth_providers(connections).empty());
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace mirrowlane::app
