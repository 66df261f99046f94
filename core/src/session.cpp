/*
 * Keeps the sign-in state under one mutex and sends catalog requests on its behalf. A request runs
 * in three steps: entitled() copies the token and generation under the lock, the transport works
 * without it, and settle() takes it again to drop a result from a past generation or to end the
 * sign-in on a 401. The account check follows the same pattern in check(), which resume() and
 * check_again() start after setting the phase to Checking. known() waits for that phase to end, so
 * whatever sets it must lead to a notify on checked_.
 */
#include "session.hpp"
#include "try.hpp"

namespace veskarn_core::session {

namespace {

constexpr std::uint64_t account_limit = 65'536;

}  // namespace

Waiting::Waiting(secret::SecretBuffer url_, identity::Attempt attempt_, std::shared_ptr<listener::Socket> socket_,
                 std::int64_t deadline_)
    : url(std::move(url_)), attempt(std::move(attempt_)), socket(std::move(socket_)), deadline(deadline_) {}

Waiting::~Waiting() {
    // The listener goes first, so no browser can still reach an attempt being dropped.
    if (socket) socket->close();
    attempt.reset();
    url.clear();
}

bool Waiting::browser_failing() const {
    // Read once, so both tests see the same value though the opener's thread may change it. After
    // a failure, a new hand-over still pending counts as failing; once it reads Took it no longer
    // does.
    const int word = browser->word.load();
    return word == BrowserWord::Failed || (word == BrowserWord::Pending && browser_failed);
}

void State::clear(std::optional<Refusal> new_notice) {
    // The caller holds the session mutex. Raising the generation makes work begun earlier discard
    // its result, and resetting `waiting` closes its listener. The credential store is not touched
    // here.
    ++generation;
    phase = Phase::SignedOut;
    token.reset();
    account.reset();
    waiting.reset();
    saving = false;
    notice = new_notice;
}

// site_ is declared before identity_, so it copies parts.site before the move takes it.
Session::Session(Parts parts)
    : site_(parts.site),
      identity_{std::move(parts.site), std::move(parts.client_id)},
      catalog_(std::move(parts.catalog)),
      transport_(std::move(parts.transport)),
      credentials_(std::move(parts.credentials)),
      clock_(std::move(parts.clock)) {}

Session::Locked Session::lock() { return Locked{mutex_.lock(), state_}; }

Snapshot Session::snapshot() {
    auto guard = mutex_.lock();
    Snapshot s;
    if (state_.waiting) {
        s.waiting = state_.waiting->deadline;
        s.finishing = !state_.waiting->attempt.has_value();
        if (!s.finishing) {
            s.address = state_.waiting->url;
            s.browser_failed = state_.waiting->browser_failing();
        }
    }
    if (state_.phase == Phase::Ready && state_.account) {
        const account::Me& me = *state_.account;
        account::Account shown = me.account;
        shown.avatar = me.account.avatar ? account::picture(*me.account.avatar, site_) : std::nullopt;
        s.account = std::move(shown);
        s.role = me.creator ? 2 : 1;
        for (const account::Flavor& f : me.flavors) s.flavors.push_back(f.key);
        s.channels = me.channels;
    }
    s.notice = state_.notice;
    s.phase = state_.phase;
    s.saving = state_.saving;
    return s;
}

std::optional<Refusal> Session::check() {
    // Whoever waits for the account learns the outcome, whichever way this ends.
    struct Told {
        // `told` is declared before the later guard and so destroyed after it: waiters are woken
        // once the mutex is free and the outcome is in the state.
        std::condition_variable& checked;
        ~Told() { checked.notify_all(); }
    } told{checked_};
    std::optional<secret::Secret> token;
    std::uint64_t generation;
    {
        auto guard = mutex_.lock();
        if (!state_.token) return std::nullopt;
        token = *state_.token;
        generation = state_.generation;
    }
    auto outcome = send(net::kind_get, "/v1/me", std::nullopt, *token, account_limit);
    token.reset();

    auto guard = mutex_.lock();
    if (state_.generation != generation) return std::nullopt;  // signed out, cancelled or replaced meanwhile
    // With an account already known the session stays usable: the phase goes back to Ready and the
    // caller gets the refusal. Without one, the same failure becomes the CantReach phase and the
    // notice, and the caller gets nothing.
    auto unusable = [&](Refusal r) -> std::optional<Refusal> {
        if (!state_.account) {
            state_.phase = Phase::CantReach;
            state_.notice = r;
            return std::nullopt;
        }
        state_.phase = Phase::Ready;
        return r;
    };
    if (!outcome) return unusable(outcome.error());
    const net::Answer& answer = *outcome;
    switch (answer.status) {
        case 200: {
            auto me = account::parse_me(answer.body.expose());
            if (!me) {
                state_.phase = Phase::Unexpected;
                state_.notice = refusal("catalog_unexpected");
                return std::nullopt;
            }
            if (state_.token && credentials_->by_account()) {
                // keep_then_ready() locks the mutex itself and may wait long on the store, so the
                // lock is given up first; the generation goes along because the state may change
                // in between.
                guard.release();
                return keep_then_ready(std::move(*me), generation);
            }
            state_.account = std::move(*me);
            state_.phase = Phase::Ready;
            return std::nullopt;
        }
        case 401:
            state_.clear(refusal("sign_in_ended"));
            (void)credentials_->remove();
            return std::nullopt;
        case 429:
        case 503:
            return unusable(field_of(answer.body.expose(), "error") == "busy" ? refusal("catalog_busy")
                                                                : refusal("catalog_unreachable"));
        default:
            // Unlike a failure to reach the catalog, this sets the phase even when an account was
            // known, and known() then refuses.
            state_.phase = Phase::Unexpected;
            state_.notice = refusal("catalog_unexpected");
            return std::nullopt;
    }
}

void Session::resume() {
    {
        auto guard = mutex_.lock();
        auto loaded = credentials_->load();
        if (!loaded) {
            state_.notice = refusal("credential_store_unavailable");
            return;
        }
        if (!*loaded) return;
        // Token and phase change under one lock, so no other thread sees the loaded token with the
        // phase still at SignedOut.
        state_.token = std::move(**loaded);
        state_.phase = Phase::Checking;
    }
    (void)check();
}

void Session::check_again() {
    {
        auto guard = mutex_.lock();
        if (state_.phase == Phase::Checking) {
            // The running check's outcome serves this call too, so no second request is sent.
            mutex_.wait(guard, checked_, [&] { return state_.phase != Phase::Checking; });
            return;
        }
        if (!state_.token || (state_.phase != Phase::CantReach && state_.phase != Phase::Unexpected)) return;
        // The notice is the last check's failure: this check's outcome takes its place.
        state_.phase = Phase::Checking;
        state_.notice.reset();
    }
    (void)check();
}

// Two locked parts with the unlocked store call between them. It does not notify checked_ itself;
// for a call from check(), `told` does that on return.
std::optional<Refusal> Session::keep_then_ready(account::Me me, std::uint64_t generation) {
    std::optional<secret::Secret> token;
    {
        auto guard = mutex_.lock();
        if (state_.generation != generation || !state_.token) return std::nullopt;
        token = *state_.token;
        state_.saving = true;
    }
    const bool kept = credentials_->keep(*token, me.creator).has_value();
    token.reset();
    auto guard = mutex_.lock();
    if (state_.generation != generation) {
        // Signed out while the store was asking: what it kept does not outlive the sign-in.
        const bool signed_out = !state_.token;
        guard.release();
        // A token held now belongs to a newer sign-in, whose stored copy must stay; only with none
        // held is the kept one removed.
        if (kept && signed_out) (void)credentials_->remove();
        return std::nullopt;
    }
    state_.saving = false;
    if (kept) {
        if (state_.notice && state_.notice->code == "credential_store_unavailable") state_.notice.reset();
    } else {
        // A failing store does not block the sign-in: the token in memory still serves, and the
        // phase becomes Ready with this notice.
        state_.notice = refusal("credential_store_unavailable");
    }
    state_.account = std::move(me);
    state_.phase = Phase::Ready;
    return std::nullopt;
}

// A status other than 401 gives nothing and is left to the caller. On a 401, clear() raises the
// generation, so other requests still under way end as "signed_out" in settle().
std::optional<Refusal> Session::refused(State& state, std::uint16_t status) {
    if (status != 401) return std::nullopt;
    state.clear(refusal("sign_in_ended"));
    (void)credentials_->remove();
    return refusal("sign_in_ended");
}

std::expected<net::Answer, Refusal> Session::settle(std::uint64_t generation,
                                                    std::expected<net::Answer, Refusal> outcome) {
    // The generation is tested before the status: a 401 for an old token must not end a newer
    // sign-in.
    auto guard = mutex_.lock();
    // A dropped answer wipes its body on the way out.
    if (state_.generation != generation) return std::unexpected(refusal("signed_out"));
    if (!outcome) return outcome;
    if (auto r = refused(state_, outcome->status)) return std::unexpected(*r);
    return outcome;
}

std::expected<Session::Locked, Refusal> Session::known() {
    auto guard = mutex_.lock();
    mutex_.wait(guard, checked_, [&] { return state_.phase != Phase::Checking; });
    switch (state_.phase) {
        case Phase::Ready:
            // Both are tested because entitled() dereferences the token without a check of its
            // own.
            if (state_.account && state_.token) return Locked{std::move(guard), state_};
            break;
        // The notice left by the failed check says why, for instance "catalog_busy"; the fallback
        // covers a notice that is gone.
        case Phase::CantReach: return std::unexpected(state_.notice.value_or(refusal("catalog_unreachable")));
        case Phase::Unexpected: return std::unexpected(refusal("catalog_unexpected"));
        case Phase::SignedOut:
        case Phase::SigningIn:
        case Phase::Checking: break;
    }
    return std::unexpected(refusal("signed_out"));
}

std::expected<std::pair<secret::Secret, std::uint64_t>, Refusal> Session::entitled() {
    VESKARN_TRY(locked, known());
    // Both are copied while the guard in `locked` is held, so token and generation belong
    // together; the guard ends with this return, before a request is sent.
    return std::pair<secret::Secret, std::uint64_t>{*locked->state.token, locked->state.generation};
}

std::string Session::profile_page() const { return site_ + "/profile/"; }

std::expected<net::Answer, Refusal> Session::send(std::uint8_t kind, std::string_view path,
                                                  std::optional<std::string> body, const secret::Secret& token,
                                                  std::uint64_t limit) {
    if (!catalog_) return std::unexpected(refusal("catalog_not_set"));
    net::Request request;
    request.kind = kind;
    request.to_catalog = true;
    request.url = *catalog_;
    request.url += path;
    if (body) request.body.emplace(std::move(*body));
    // Only borrowed: the caller's token must outlive the transport call.
    request.token = &token;
    request.limit = limit;
    auto sent = transport_->send(request);
    if (!sent) {
        return std::unexpected(sent.error() == net::NetError::TooLarge ? refusal("verification_failed")
                                                                        : refusal("catalog_unreachable"));
    }
    return std::move(*sent);
}

std::expected<net::Answer, Refusal> Session::catalog_get(std::string_view path, std::uint64_t limit) {
    VESKARN_TRY(entitlement, entitled());
    auto outcome = send(net::kind_get, path, std::nullopt, entitlement->first, limit);
    return settle(entitlement->second, std::move(outcome));
}

std::expected<net::Answer, Refusal> Session::catalog_post(std::string_view path, std::optional<std::string> body,
                                                          std::uint64_t limit) {
    VESKARN_TRY(entitlement, entitled());
    const std::uint8_t kind = body ? net::kind_form : net::kind_get;
    auto outcome = send(kind, path, std::move(body), entitlement->first, limit);
    return settle(entitlement->second, std::move(outcome));
}

std::expected<net::Answer, Refusal> Session::catalog_json(std::uint8_t kind, std::string_view path, std::string body,
                                                          std::uint64_t limit) {
    VESKARN_TRY(entitlement, entitled());
    auto outcome = send(kind, path, std::move(body), entitlement->first, limit);
    return settle(entitlement->second, std::move(outcome));
}

// Builds its request itself instead of using send(): the transport is given a sink, and an
// oversized answer or a failed write has a refusal of its own.
std::expected<net::Answer, Refusal> Session::catalog_download(std::string_view path, net::Sink& sink,
                                                              std::uint64_t limit) {
    VESKARN_TRY(entitlement, entitled());
    if (!catalog_) return std::unexpected(refusal("catalog_not_set"));
    net::Request request;
    request.kind = net::kind_get;
    request.to_catalog = true;
    request.url = *catalog_;
    request.url += path;
    request.token = &entitlement->first;
    request.limit = limit;
    auto sent = transport_->download(request, sink);
    // Stands for every transport error not picked out below.
    std::expected<net::Answer, Refusal> outcome = std::unexpected(refusal("catalog_unreachable"));
    if (sent) {
        outcome = std::move(*sent);
    } else if (sent.error() == net::NetError::TooLarge) {
        outcome = std::unexpected(refusal("download_too_large"));
    } else if (sent.error() == net::NetError::WriteFailed) {
        outcome = std::unexpected(refusal("download_refused"));
    }
    // A finished download can still be refused here, for example after a sign-out, when the sink
    // may already have been written to; the caller must go by this result.
    return settle(entitlement->second, std::move(outcome));
}

}  // namespace veskarn_core::session
