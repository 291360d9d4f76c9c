#pragma once

// Shared by the command tests: an application state over a real store in a fresh folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::app::testing {

namespace fs = std::filesystem;

class TestApp {
public:
    TestApp() {
        state_ = std::make_unique<AppState>();
        state_->data_directory = root_ / "data";
        auto store = store::open_store(state_->data_directory / "fernhold.db");
        if (!store) {
            ADD_FAILURE() << store.error().joined();
            std::abort();
        }
        state_->store = std::move(*store);
        state_->account = std::make_unique<AccountService>();
    }
    ~TestApp() { state_.reset(); }
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    AppState& state() { return *state_; }
    const fs::path& root() const { return root_; }

    // Writes `bytes` at `path` below the root, making the folders on the way.
    fs::path write(const fs::path& path, std::string_view bytes) const {
        const fs::path full = root_ / path;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return full;
    }

    void sign_in(std::string account_id, std::string name) {
        std::lock_guard lock(state_->account->session.mutex);
        state_->account->session.value = {.token = "t",
                                          .profile =
                                              account::Profile{.id = std::move(account_id), .name = std::move(name)}};
    }

private:
    TempDir temp_;
    fs::path root_ = temp_.path();
    std::unique_ptr<AppState> state_;
};

// The error text of a failed result, or a marker when it succeeded.
template <class R>
std::string error_of(const R& result) {
    return result ? std::string("<ok>") : result.error().joined();
}

}  // namespace mirrowlane::app::testing
