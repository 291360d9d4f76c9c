/*
 * Puts six provider variables into the process environment, loads the connections once and checks
 * which keys appear under which provider ids. Surrounding white space must be gone, and empty,
 * blank or unset variables must leave no entry.
 */
#include "app/ai_connections/environment.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace mirrowlane::app {
namespace {

TEST(ProviderKeysFromEnv, EachProvidersVariableTrimmedAndBlankOnesLeftOut) {
    struct Case {
        const char* variable;
        const char* value;  // null: unset
        const char* provider;
        const char* key;  // null: no key
    };
    const Case cases[] = {
        {"OPENAI_API_KEY", "sk-openai\n", "openai", "sk-openai"},
        {"ANTHROPIC_API_KEY", "  sk-claude ", "claude", "sk-claude"},
        {"MOONSHOT_API_KEY", " \t\n", "kimi", nullptr},
        {"XAI_API_KEY", "", "grok", nullptr},
        {"GEMINI_API_KEY", nullptr, "gemini", nullptr},
        {"OPENROUTER_API_KEY", "sk-or", "openrouter", "sk-or"},
    };
    for (const Case& c : cases) {
        // A null value actively unsets the variable, so a key inherited from the shell running the
        // test cannot fill that case.
        if (c.value) ::setenv(c.variable, c.value, 1);
        else ::unsetenv(c.variable);
    }
    const AiConnections connections = provider_keys_from_env("/tmp/data");
    for (const Case& c : cases) {
        auto it = connections.env_keys.find(c.provider);
        if (c.key) {
            // Stops the test on a missing entry, because the next check dereferences the iterator.
            ASSERT_NE(it, connections.env_keys.end()) << c.variable;
            EXPECT_EQ(it->second, c.key) << c.variable;
        } else {
            EXPECT_EQ(it, connections.env_keys.end()) << c.variable;
        }
        ::unsetenv(c.variable);
    }
}

}  // namespace
}  // namespace mirrowlane::app
