/*
 * Serves the page's requests about the application itself: what it is, a few fixed links and the
 * window's title bar. The functions in the commands namespace do the work, and the entry functions
 * at the end turn results into an Answer or pass the call on to the window and updates code.
 * Opening a link differs from the rest: its outcome comes later, through a Reply. The shell and
 * the link opener may both be absent, so each is tested before use.
 */
#include "application.hpp"

#include "groups.hpp"
#include "updates.hpp"
#include "window.hpp"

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
    // The page's texts that name the system it runs on come from the same table as the refusals.
    veskarn_core::session::SystemWords words = veskarn_core::session::system_words(veskarn_core::session::built_platform);

    void write(Writer& w) const {
        w.begin_object().field("name", "Veskarn UI").field("version", version);
        w.field("environment", addresses::name(environment)).key("environmentLabel");
        switch (environment) {
            // The key is already written, so each case must write exactly one value; production
            // has no label and gives null.
            case addresses::Environment::Production: w.null(); break;
            case addresses::Environment::Preprod: w.str("Preprod"); break;
            case addresses::Environment::Local: w.str("Local"); break;
        }
        w.key("verification");
        verification.write(w);
        w.field("identityHost", identity_host).key("catalogHost").opt_str(catalog_host);
        w.key("systemWords").begin_object();
        w.field("deniedLead", words.denied_lead).field("deniedAdvice", words.denied_advice);
        w.field("deniedReason", words.denied_reason).end_object();
        w.end_object();
    }
};

AppInfo app_info(Core& core) {
    AppInfo info{core.version, core.addresses.environment, verification(core.keys),
                 std::string(host(core.addresses.site)), std::nullopt};
    // Without a catalog address the host stays empty and is written as null, so the key is present
    // either way.
    if (core.addresses.catalog) info.catalog_host = std::string(host(*core.addresses.catalog));
    return info;
}

// The address of a link target; "invalid_request" for an unknown target or an installer link
// with no installer address held.
Refusable<std::string> link_address(Core& core, const std::string& target) {
    if (target == "installer") {
        auto link = updates::installer(core);
        if (!link) return std::unexpected(RefusalView::invalid_request());
        return std::move(*link);
    }
    if (target == "connected_apps") return core.session->profile_page();
    if (target == "free_site") return core.free_site;
    return std::unexpected(RefusalView::invalid_request());
}

// Answered once the browser's verdict is known, from the opener's own thread: a browser may give
// up seconds after it started, and many links at once must not hold a thread each.
void open_link(Core& core, const Reply& reply, const std::string& target) {
    auto address = link_address(core, target);
    if (!address) return reply(Answer::refused(address.error()));
    // The target is judged first, so an unknown one is refused as invalid_request even when there
    // is no opener.
    if (!core.opener) return reply(Answer::refused(RefusalView::named("link_unavailable")));
    // The callback holds its own copy of the reply, since this function may have returned by the
    // time it runs. Copies share one answer, and if the callback is destroyed without running, the
    // last copy to go answers "internal".
    core.opener->open_then(*address, [reply](veskarn_core::platform::LinkOpener::Outcome opened) {
        reply(opened ? Answer::null() : Answer::refused(RefusalView::named("link_unavailable")));
    });
}

Refusable<bool> window_control(Core& core, const std::string& act) {
    Shell* shell = core.shell.get();
    bool delivered = true;
    // Without a shell every action counts as undelivered and ends in "internal", whereas "state"
    // leaves delivered true and answers false.
    if (act == "drag") delivered = shell && shell->begin_drag();
    else if (act == "close") delivered = shell && shell->request_close();
    else if (act == "minimize") delivered = shell && shell->minimise();
    else if (act == "toggle_maximize") {
        const auto maximised = shell ? shell->is_maximised() : std::nullopt;
        // An unknown window state counts as not maximised, so the toggle then maximises.
        delivered = shell && (maximised.value_or(false) ? shell->unmaximise() : shell->maximise());
    } else if (act != "state") {
        return std::unexpected(RefusalView::invalid_request());
    }
    if (!delivered) return std::unexpected(RefusalView::internal());
    // The state is read again after the action, so the answer is what the shell reports now and
    // not the value the toggle started from.
    return shell ? shell->is_maximised().value_or(false) : false;
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

Answer app_info(Core& core) { return answer_of(commands::app_info(core)); }
// The reply is handed on in place of a returned Answer, so the command's work must answer on every
// path.
void open_link(Core& core, const Reply& reply, std::string target) { commands::open_link(core, reply, target); }
Answer window_control(Core& core, std::string act) { return answer_of(commands::window_control(core, act)); }
Answer window_asks(Core& core) { return answer_of(window::window_asks(core)); }
Answer on_close_set(Core& core, std::string choice) { return answer_of(window::on_close_set(core, choice)); }
Answer quit_when_done(Core& core) {
    window::quit_when_done(core);
    return Answer::null();
}
Answer window_close_choose(Core& core, std::string choice, bool remember) {
    return answer_of(window::window_close_choose(core, choice, remember));
}
Answer window_close(Core& core) { return answer_of(window::close(core)); }
Answer window_started(Core& core) {
    updates::window_started(core);
    return Answer::null();
}
Answer app_update_state(Core& core) { return answer_of(updates::view(core)); }

}  // namespace veskarn_ui::entry
