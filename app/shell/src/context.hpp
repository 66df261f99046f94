#pragma once

// The application context: everything the shell needs to know about this application, fixed
// when the program is built and assembled at each start (only the frame cipher key is new).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "frame.hpp"
#include "icon.hpp"
#include "json.hpp"
#include "permissions.hpp"
#include "updates_self.hpp"

namespace veskarn_ui {

namespace json = veskarn_core::json;

using updates::SemanticVersion;

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct IsolationPattern {
    assets::Table frame;
    std::string scheme;  // "isolation-" and a UUID, fixed per build
    std::string key;     // a second UUID, fixed per build
    frame::Key cipher_key{};
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_policy;
    bool freeze_prototype = true;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    json::Value plugins;  // an object keyed by plugin name
    PackageInfo package;
    assets::Table main_assets;
    const icon::Image* default_icon = nullptr;
    IsolationPattern pattern;
    permissions::Manifest manifest;
    permissions::Resolved permissions;
};

// The built-in identity that start-up checks the context against.
std::string_view built_identifier();
std::string_view built_product_name();

// The context builder: the compiled-in configuration around the given main page table. Fails
// with a message when the version does not parse or no frame key can be generated.
std::expected<Context, std::string> build_context(assets::Table main_assets);

// Builds from an explicit plugins section (JSON text); the rest as built in. For tests.
std::expected<Context, std::string> build_context_with(assets::Table main_assets, std::string_view plugins);

// Whether the plugins section holds "updater".
bool updater_configured(const Context& context);
// The first text of updater.endpoints; none for anything else.
std::optional<std::string> updater_endpoint(const Context& context);

// "VeskarnUI/<version> (<environment>)".
std::string user_agent(std::string_view version, std::string_view environment);

}  // namespace veskarn_ui
