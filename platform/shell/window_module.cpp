/*
 * Loads the window's shared library when it is first needed and passes calls on to the window
 * system it exports. The two closures handed out share one loader, so whichever runs first does
 * the work and the other reuses the outcome. A failure is kept like a success: later calls return
 * the same error without another attempt.
 */
#include "platform/shell/window_module.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace mirrowlane::platform {
namespace {

// The module is never closed: GTK cannot be unloaded once started.
class LoadedModule {
public:
    explicit LoadedModule(std::filesystem::path path) : path_(std::move(path)) {}

    Result<const WindowSystem*> system() {
        // Callers that arrive during the load wait here, so `loaded_` is read only after it has
        // been set.
        std::call_once(once_, [this] { loaded_ = load(); });
        if (!loaded_) return Error(loaded_.error());
        return *loaded_;
    }

private:
    Result<const WindowSystem*> load() const {
        const std::string what = "could not load the window module " + path_.string() + ": ";
        // Bound lazily, as the toolkit's libraries were when the program linked them: the module
        // is linked with every symbol defined, so nothing is found missing later.
        void* handle = ::dlopen(path_.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) return Error(what + ::dlerror());
        auto factory = reinterpret_cast<WindowModuleFactory>(::dlsym(handle, kWindowModuleFactory));
        if (factory == nullptr) return Error(what + ::dlerror());
        const WindowSystem* system = factory();
        // An empty function would throw when called, so a half-filled system is turned into an
        // error here.
        if (system == nullptr || !system->make_loop || !system->open) return Error(what + "it has no window system");
        return system;
    }

    std::filesystem::path path_;
    std::once_flag once_;
    Result<const WindowSystem*> loaded_ = Error("not loaded");
};

}  // namespace

WindowSystem window_module_system(std::filesystem::path module) {
    // Shared, so copies of the returned system still load the module just once.
    auto loaded = std::make_shared<LoadedModule>(std::move(module));
    return {
        .make_loop = [loaded]() -> Result<std::unique_ptr<EventLoop>> {
            const WindowSystem* system = TRY(loaded->system());
            return system->make_loop();
        },
        .open = [loaded](WindowOptions options) -> Result<std::unique_ptr<WindowHost>> {
            const WindowSystem* system = TRY(loaded->system());
            return system->open(std::move(options));
        },
    };
}

std::filesystem::path window_module_beside_program() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // For a program at /opt/app/bin/tool this gives /opt/app/bin/mirrowlane-window.so; if the link
    // cannot be read, the result is the bare file name.
    return (ec ? std::filesystem::path() : program.parent_path()) / kWindowModuleName;
}

}  // namespace mirrowlane::platform
