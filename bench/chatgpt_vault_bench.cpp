// Reading the ChatGPT vault from a cold cache and drawing the accounts view, for a vault of 20
// signed-in accounts, against decrypting the same file with OpenSSL's AES-256-GCM and parsing
// its JSON with nlohmann::json. Both read the file each time. The key is fetched from the
// credential store once per process, so it is in memory for both.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <openssl/evp.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/ai_connections/chatgpt_vault.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/ai/chatgpt/vault.hpp"
#include "core/base/atomic_file.hpp"

namespace {

using namespace mirrowlane;
using ai::chatgpt::Tokens;
using ai::chatgpt::Vault;

constexpr std::size_t kProfiles = 20;
constexpr double kTarget = 1.5;

// Tokens about as long as the service's: JWTs of a kilobyte or two.
std::string token_text(char c, std::size_t n) {
    std::string t = "eyJhbGciOiJSUzI1NiIsImtpZCI6InJzYS0xIn0.";
    t.append(n, c);
    return t;
}

// Writes the vault file once through the app's own save_vault, so both benchmarks read the format
// the program really stores. Any failure during set-up aborts.
struct Fixture {
    std::filesystem::path dir;
    app::ChatgptCredentials chatgpt;
    std::size_t bytes = 0;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirrowlane-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        chatgpt.paths.credentials = dir / "chatgpt-credentials.v1";
        // 32 bytes is the key size of AES-256. The key is random for each process and stays in
        // this object, where both benchmarks find it.
        chatgpt.cipher = *ai::chatgpt::gcm_cipher_from_key(ai::chatgpt::random_bytes(32));
        Vault v;
        for (std::size_t i = 0; i < kProfiles; ++i) {
            const std::string id = "agent-" + std::to_string(i);
            v.profiles[id] = {"user-" + std::to_string(i), "person" + std::to_string(i) + "@example.org",
                              Tokens{token_text('a', 1400), "refresh-" + std::string(40, 'r'), token_text('i', 900),
                                     "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct",
                                     1900000000}};
        }
        v.active = "agent-3";
        // chatgpt.vault is the mutex, while the contents are in v. It is held across save_vault
        // here and across load_vault in the benchmark.
        std::lock_guard lock(chatgpt.vault);
        if (!app::save_vault(chatgpt, std::move(v))) std::abort();
        // Can be read only after the save, which creates the file.
        bytes = std::filesystem::file_size(chatgpt.paths.credentials);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

// Built at the first call and shared by both benchmarks. The directory is removed when the static
// is destroyed at exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_LoadVaultColdAndAccounts(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::lock_guard lock(f.chatgpt.vault);
        // Without this reset, later iterations could be answered from memory and would not measure
        // a cold load.
        f.chatgpt.cache = {};
        auto vault = app::load_vault(f.chatgpt);
        // The count check keeps an empty or partial vault from being timed as a success.
        if (!vault || (*vault)->profiles.size() != kProfiles) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(ai::chatgpt::accounts_text(ai::chatgpt::accounts_of(**vault)));
    }
}

void BM_OpensslDecryptAndNlohmannParse(benchmark::State& state) {
    Fixture& f = fixture();
    // Copied before the loop, so fetching the key is not part of the timing.
    const auto key = f.chatgpt.cipher.value_or(ai::chatgpt::VaultCipher{}).key;
    for (auto _ : state) {
        auto read = read_file(f.chatgpt.paths.credentials, 1u << 26);
        if (!read) {
            state.SkipWithError("read failed");
            break;
        }
        const std::string& file = *read;
        const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
        // The file is a 12-byte nonce, the ciphertext and a 16-byte tag. A file of 60,028 bytes
        // therefore holds 60,000 sealed bytes, and GCM's plain text has the same length.
        const std::size_t sealed = file.size() - 12 - 16;
        std::string plain(sealed, '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, last = 0;
        // The nonce is the start of the file. Twelve bytes is OpenSSL's default length for GCM, so
        // no call is needed to set it.
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes);
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + 12,
                          static_cast<int>(sealed));
        // The tag has to be set before EVP_DecryptFinal_ex, which compares it and fails when the
        // key or any sealed byte differs. Only then is the text parsed.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + sealed));
        const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &last) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("decryption failed");
            break;
        }
        benchmark::DoNotOptimize(nlohmann::json::parse(plain));
    }
}

// Both benchmarks use the same settings: five repetitions of at least half a second each, with
// only the aggregates reported.
BENCHMARK(BM_LoadVaultColdAndAccounts)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OpensslDecryptAndNlohmannParse)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Asking for the size here creates the fixture, so writing the vault is over before the first
    // benchmark runs.
    std::printf("vault: %zu signed-in accounts, %zu bytes sealed\n", kProfiles, fixture().bytes);
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "ChatGPT vault load+accounts / AES-GCM+nlohmann", "BM_LoadVaultColdAndAccounts",
                       "BM_OpensslDecryptAndNlohmannParse", kTarget);
    benchmark::Shutdown();
    return 0;
}
