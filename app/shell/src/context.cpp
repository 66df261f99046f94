/*
 * Assembles the program's context from the compiled-in configuration and answers a few questions
 * about it. The builder copies the settings, then parses the plugins section and the version,
 * obtains a cipher key and resolves the permissions; a failure on the way returns a message
 * instead of a half-filled context. The updater functions afterwards read only the parsed plugins
 * object.
 */
#include "context.hpp"

#include "shell_config.hpp"

namespace veskarn_ui {

// The identity the program is written for, fixed here rather than read from the configuration
// it is checked against: a build configured for another product must not start.
std::string_view built_identifier() { return "example.veskarn.ui"; }
std::string_view built_product_name() { return "Veskarn UI"; }

// Taking the plugins text as a parameter lets a caller supply a section other than the configured
// one. The members left empty in the initializer are filled in below, and the icon is held by
// pointer, not owned.
std::expected<Context, std::string> build_context_with(assets::Table main_assets, std::string_view plugins_text) {
    Context c{.product_name = std::string(config::product_name),
              .version = std::string(config::version),
              .identifier = std::string(config::identifier),
              .content_policy = std::string(config::content_policy),
              .freeze_prototype = config::freeze_prototype,
              .frontend_dist = std::string(config::frontend_dist),
              .bundle_icons = {},
              .plugins = json::Object{},
              .package = {},
              .main_assets = main_assets,
              .default_icon = &icon::default_icon(),
              .pattern = {assets::Table(assets::generated::isolation_frame), std::string(config::isolation_scheme),
                          std::string(config::isolation_key), {}},
              .manifest = permissions::program_manifest(),
              .permissions = {}};
    for (auto icon : config::bundle_icons) c.bundle_icons.emplace_back(icon);
    // Empty text is no error: plugins stays the empty object set above, and the updater counts as
    // not configured.
    if (!plugins_text.empty()) {
        auto parsed = json::parse(plugins_text);
        if (!parsed || !parsed->is_object()) return std::unexpected("the plugins section is not a JSON object");
        c.plugins = std::move(*parsed);
    }
    auto version = updates::parse_version(c.version);
    if (!version) return std::unexpected("the package version " + c.version + " is not a semantic version");
    c.package = PackageInfo{c.product_name, *version, std::string(config::authors), std::string(config::description),
                            std::string(config::package_name)};
    // A key is requested for each context built, and no context is returned without one.
    auto key = frame::new_key();
    if (!key) return std::unexpected("no keys for the isolation pattern can be generated");
    c.pattern.cipher_key = *key;
    // Resolving reads c.manifest, so it has to come after the initializer has filled that in.
    c.permissions = permissions::resolve(c.manifest, permissions::main_capability());
    return c;
}

std::expected<Context, std::string> build_context(assets::Table main_assets) {
    return build_context_with(main_assets, config::plugins);
}

// Presence alone counts: {"updater":{}} gives true here, yet updater_endpoint finds no address in
// it.
bool updater_configured(const Context& context) { return context.plugins.get("updater") != nullptr; }

// Only the first endpoint is considered. If it is not a string the result is none, even when a
// later one is.
std::optional<std::string> updater_endpoint(const Context& context) {
    const json::Value* updater = context.plugins.get("updater");
    if (!updater) return std::nullopt;
    const json::Value* endpoints = updater->get("endpoints");
    if (!endpoints || !endpoints->as_array() || endpoints->as_array()->empty()) return std::nullopt;
    auto first = endpoints->as_array()->front().as_str();
    if (!first) return std::nullopt;
    return std::string(*first);
}

// The version "1.2.0" with the environment "test" gives "VeskarnUI/1.2.0 (test)"; neither part is
// escaped or checked.
std::string user_agent(std::string_view version, std::string_view environment) {
    return "VeskarnUI/" + std::string(version) + " (" + std::string(environment) + ")";
}

}  // namespace veskarn_ui
