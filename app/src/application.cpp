#include "application.hpp"

#include "groups.hpp"

namespace veskarn_ui::commands {

namespace addresses = veskarn_core::addresses;

std::string_view host(std::string_view address) {
    const auto at = address.find("://");
    return at == std::string_view::npos ? address : address.substr(at + 3);
}

void Verification::write(Writer& w) const {
    w.begin_object().field("available", available).field("message", message).end_object();
}

Verification verification(const veskarn_core::keys::TrustedKeys& keys) {
    if (!keys.verification_available()) return {false, "No trusted keys for this environment — verification unavailable"};
    return {true, "Trusted keys: " + std::to_string(keys.trusted_release_keys()) + " release, " +
                      std::to_string(keys.trusted_attestation_keys()) + " attestation"};
}

namespace {

struct AppInfo {
    std::string version;
    addresses::Environment environment;
    Verification verification;
    std::string identity_host;
    std::optional<std::string> catalog_host;

    void write(Writer& w) const {
        w.begin_object().field("name", "Veskarn UI").field("version", version);
        w.field("environment", addresses::name(environment)).key("environmentLabel");
        switch (environment) {
            case addresses::Environment::Production: w.null(); break;
            case addresses::Environment::Preprod: w.str("Preprod"); break;
            case addresses::Environment::Local: w.str("Local"); break;
        }
        w.key("verification");
        verification.write(w);
        w.field("identityHost", identity_host).key("catalogHost").opt_str(catalog_host).end_object();
    }
};

AppInfo app_info(Core& core) {
    AppInfo info{core.version, core.addresses.environment, verification(core.keys),
                 std::string(host(core.addresses.site)), std::nullopt};
    if (core.addresses.catalog) info.catalog_host = std::string(host(*core.addresses.catalog));
    return info;
}

Refusable<void> open_link(Core& core, const std::string& target) {
    std::string address;
    if (target == "installer") {
        auto link = updates::installer(core);
        if (!link) return std::unexpected(RefusalView::invalid_request());
        address = std::move(*link);
    } else if (target == "connected_apps") {
        address = core.session->profile_page();
    } else if (target == "free_site") {
        address = core.free_site;
    } else {
        return std::unexpected(RefusalView::invalid_request());
    }
    if (!core.opener || !core.opener->open(address)) return std::unexpected(RefusalView::named("link_unavailable"));
    return {};
}

Refusable<bool> window_control(Core& core, const std::string& act) {
    Shell* shell = core.shell.get();
    bool delivered = true;
    if (act == "drag") delivered = shell && shell->begin_drag();
    else if (act == "close") delivered = shell && shell->request_close();
    else if (act == "minimize") delivered = shell && shell->minimise();
    else if (act == "toggle_maximize") {
        const auto maximised = shell ? shell->is_maximised() : std::nullopt;
        delivered = shell && (maximised.value_or(false) ? shell->unmaximise() : shell->maximise());
    } else if (act != "state") {
        return std::unexpected(RefusalView::invalid_request());
    }
    if (!delivered) return std::unexpected(RefusalView::internal());
    return shell ? shell->is_maximised().value_or(false) : false;
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::groups {

void application(Table& table) {
    using namespace commands;
    table.sync("app_info", app_info);
    table.sync("open_link", open_link, args::Text{"target"});
    table.sync("window_control", window_control, args::Text{"act"});
    table.sync("window_asks", window::window_asks);
    table.sync("on_close_set", window::on_close_set, args::Text{"choice"});
    table.sync("quit_when_done", window::quit_when_done);
    table.sync("window_close_choose", window::window_close_choose, args::Text{"choice"}, args::Bool{"remember"});
    table.sync("window_close", window::close);
    table.sync("window_started", updates::window_started);
    table.sync("app_update_state", updates::view);
}

}  // namespace veskarn_ui::groups
