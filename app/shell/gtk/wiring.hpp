#pragma once

// Where the desktop program meets the command layer: builds the shared state and the hooks the
// GTK layer calls. Kept apart from start-up so that the shell builds and runs before and
// independently of what the command layer offers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "desktop.hpp"
#include "instance.hpp"
#include "keys.hpp"

namespace veskarn_ui::wiring {

struct Started {
    const Context* context = nullptr;
    veskarn_core::keys::TrustedKeys keys;
    std::string user_agent;
    bool updater_configured = false;
    bool reopened = false;
    std::optional<std::filesystem::path> data_folder;
    instance::Guard* guard = nullptr;
    std::vector<std::string> argv;  // the program's own arguments, for a restart into an update
};

// The application's part of the program, kept alive until the process ends.
class Application {
public:
    virtual ~Application() = default;
    virtual desktop::Hooks hooks() = 0;
    // After the window exists: the setup step's remaining work (update threads).
    virtual void started(desktop::Desktop& desktop) = 0;
};

std::unique_ptr<Application> build(const Started& started);

}  // namespace veskarn_ui::wiring
