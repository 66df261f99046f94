/*
 * Runs the sign-in and sign-out commands and turns session snapshots into the view the page draws.
 * A command acts on Core's session and returns a view or a refusal, which the entry functions at
 * the end make into an Answer. Waiting for a sign-in and revoking after a sign-out happen on
 * detached threads that share ownership of Core, so the reply does not wait for them. Only
 * session_state fills in the settings, tray and beta fields; views from the other commands carry
 * their defaults.
 */
#include "groups.hpp"
#include "session_view.hpp"
#include "settings.hpp"

#include <algorithm>
#include <array>
#include <thread>

namespace veskarn_ui::commands {

namespace session = veskarn_core::session;
namespace settings = veskarn_core::settings;
using session::Phase;

namespace {

// Notice codes that turn the signed-out state into sign_in_error; with another code, such as
// disconnect_unconfirmed, the state stays signed_out.
constexpr std::array<std::string_view, 7> sign_in_failures = {
    "sign_in_failed",      "sign_in_invalid",      "sign_in_refused",      "sign_in_timed_out",
    "sign_in_unavailable", "sign_in_rate_limited", "identity_unreachable",
};

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string_view state_word(const session::Snapshot& s) {
    switch (s.phase) {
        case Phase::SignedOut:
            if (s.notice && std::find(sign_in_failures.begin(), sign_in_failures.end(), s.notice->code) !=
                                sign_in_failures.end())
                return "sign_in_error";
            return "signed_out";
        case Phase::SigningIn: return "signing_in";
        case Phase::Checking: return "checking";
        case Phase::CantReach: return "cant_reach";
        case Phase::Unexpected: return "unexpected";
        case Phase::Ready:
            // Ready without a role reads as unexpected. Role 2 is admin and any other number is
            // supporter, so 1 and 3 give the same word.
            if (!s.role) return "unexpected";
            return *s.role == 2 ? "admin" : "supporter";
    }
    return "unexpected";
}

// Signed out, only two codes pass as a notice; a failed sign-in shows through the state alone.
// With sign_in_timed_out the page gets state sign_in_error and a null notice.
std::optional<RefusalView> shown_notice(const session::Snapshot& s) {
    if (!s.notice) return std::nullopt;
    switch (s.phase) {
        case Phase::SignedOut:
            if (one_of(s.notice->code, {"credential_store_unavailable", "disconnect_unconfirmed"}))
                return RefusalView::of(*s.notice);
            return std::nullopt;
        case Phase::SigningIn: return std::nullopt;
        default: return RefusalView::of(*s.notice);
    }
}

void bring_forward_after_sign_in(Core& core) {
    // Core may run without a shell. The window is unminimised before it is focused, and a message
    // that fails is ignored because the sign-in itself has succeeded.
    if (!core.shell) return;
    (void)core.shell->unminimise();
    (void)core.shell->focus();
}

Refusable<SessionView> sign_in_start(Core& core) {
    auto started = core.session->sign_in_start(*core.opener);
    if (!started) return std::unexpected(RefusalView::of(started.error()));
    // The wait thread holds Core for as long as the attempt lives.
    std::thread([core = core.shared_from_this(), sign_in = std::move(started->sign_in)]() mutable {
        // The attempt is moved into the thread and on into the wait, hence the mutable lambda. The
        // window comes forward only when the wait returns true.
        if (core->session->sign_in_wait(std::move(sign_in))) bring_forward_after_sign_in(*core);
    }).detach();
    return SessionView::of(std::move(started->snapshot), core.free_site);
}

SessionView sign_in_cancel(Core& core) {
    core.session->sign_in_cancel();
    return SessionView::of(core.session->snapshot(), core.free_site);
}

Refusable<void> sign_in_open_browser(Core& core) {
    if (auto opened = core.session->sign_in_open_browser(*core.opener); !opened)
        return std::unexpected(RefusalView::of(opened.error()));
    return {};
}

SignedOutView sign_out(Core& core) {
    core.addons->notice.set(std::nullopt);
    core.addons->setup_changed.set(false);
    auto out = core.session->sign_out();
    // The session has already signed out by now; revoking runs behind the reply, so its outcome
    // does not reach this view. Only the warning does.
    if (out.revocation) {
        std::thread([core = core.shared_from_this(), revocation = std::move(*out.revocation)]() mutable {
            core->session->revoke(std::move(revocation));
        }).detach();
    }
    SignedOutView v;
    if (out.warning) v.warning = RefusalView::of(*out.warning);
    return v;
}

}  // namespace

SessionView SessionView::of(session::Snapshot s, std::string free_site_url) {
    SessionView v;
    // The state and the notice are worked out from the whole snapshot first, before the lines
    // below move its members away.
    v.state = state_word(s);
    v.notice = shown_notice(s);
    v.account = std::move(s.account);
    v.flavors = std::move(s.flavors);
    v.channels = std::move(s.channels);
    // Set only while a sign-in waits, even when the value is false: write tests its presence to
    // choose between a signIn object and null.
    if (s.waiting) v.sign_in_finishing = s.finishing;
    if (s.waiting && s.address) v.sign_in_address = std::string(s.address->expose());
    v.sign_in_browser_failed = s.waiting && s.browser_failed;
    v.free_site_url = std::move(free_site_url);
    v.saving = s.phase == session::Phase::Checking && s.saving;
    return v;
}

void SessionView::write(Writer& w) const {
    w.begin_object().field("state", state).key("account");
    if (account) {
        w.begin_object().field("login", account->login).field("displayName", account->display_name);
        w.key("avatar").opt_str(account->avatar).end_object();
    } else {
        w.null();
    }
    w.key("flavors").str_list(flavors);
    w.key("channels").begin_array();
    for (const auto c : channels) w.str(veskarn_core::verify::name(c));
    w.end_array();
    w.key("signIn");
    if (sign_in_finishing) {
        w.begin_object().field("finishing", *sign_in_finishing).key("address").opt_str(sign_in_address);
        w.field("browserFailed", sign_in_browser_failed).end_object();
    } else {
        w.null();
    }
    w.key("notice");
    if (notice) notice->write(w);
    else w.null();
    w.field("freeSiteUrl", free_site_url).field("beta", beta).field("autoUpdate", auto_update);
    w.field("appAutoUpdate", app_auto_update).key("onClose");
    if (on_close) w.str(*on_close);
    else w.null();
    w.field("trayAvailable", tray_available).field("saving", saving);
    w.end_object();
}

void SignedOutView::write(Writer& w) const {
    w.begin_object().key("warning");
    if (warning) warning->write(w);
    else w.null();
    w.end_object();
}

SessionView session_state(Core& core) {
    SessionView v = SessionView::of(core.session->snapshot(), core.free_site);
    // Without a data folder the view keeps its defaults: onClose is written as null, and
    // autoUpdate and appAutoUpdate as false.
    const auto data = core.data_folder();
    if (data) {
        if (const auto c = settings::on_close(*data)) v.on_close = *c == settings::OnClose::Keep ? "keep" : "quit";
        v.app_auto_update = settings::app_auto_update(*data);
    }
    // A missing shell counts as having a tray; only a shell that reports none makes this false.
    v.tray_available = !core.shell || core.shell->has_tray();
    v.beta = followed(core) == veskarn_core::verify::Channel::Beta;
    if (data) v.auto_update = settings::auto_update(*data);
    return v;
}

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

Answer session_state(Core& core) { return answer_of(commands::session_state(core)); }
Answer sign_in_start(Core& core) { return answer_of(commands::sign_in_start(core)); }
Answer sign_in_open_browser(Core& core) { return answer_of(commands::sign_in_open_browser(core)); }
Answer sign_in_cancel(Core& core) { return answer_of(commands::sign_in_cancel(core)); }
Answer sign_out(Core& core) { return answer_of(commands::sign_out(core)); }

}  // namespace veskarn_ui::entry
