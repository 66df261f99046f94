// Signing in through the browser and the loopback listener, cancelling, signing out and
// revoking. Every write made after a gap without the lock is conditional on the generation
// being unchanged, so a cancel, a sign-out or a new sign-in in between always wins.

#include "session.hpp"

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

namespace veskarn_core::session {

namespace {

using namespace std::chrono_literals;

// Ten minutes, added to the session's clock when the attempt starts. Opening the browser again
// doesn't extend it.
constexpr std::int64_t attempt_ms = 600'000;
// A connection accepted while this many are held is closed without an answer.
constexpr std::size_t most_connections = 4;
// Counted from the moment of accepting and not from the last byte, so a peer that sends slowly
// gains no time.
constexpr auto connection_time = 5s;
// Strikes add up over the whole wait and over all its connections; reaching this number ends the
// attempt.
constexpr int most_strikes = 20;
// The longest the waiter sleeps between two looks at the session's clock when nothing happens;
// a cancel, a new connection or bytes on one wake it at once.
constexpr auto idle_wait = 250ms;

// Closes the shared listener whatever way the waiter leaves.
struct CloseOnExit {
    // Refers to the waiter's own shared pointer, which must outlive this object. It may be null,
    // since the guard is made before the waiter checks it. After a callback the socket is also
    // closed by the loop and by finish(), so close() has to bear being called again.
    const std::shared_ptr<listener::Socket>& socket;
    ~CloseOnExit() {
        if (socket) socket->close();
    }
};

}  // namespace

// Prepares an attempt under the lock (listener, attempt, address, deadline), then opens the
// browser without it. The SignIn it returns carries the socket and the generation, and is what
// sign_in_wait() needs to carry on.
std::expected<Started, Refusal> Session::sign_in_start(const platform::LinkOpener& opener) {
    std::optional<secret::SecretBuffer> url_copy;
    std::shared_ptr<listener::Socket> socket;
    std::shared_ptr<BrowserWord> word;
    std::uint64_t generation;
    {
        auto guard = mutex_.lock();
        // Checked before clear(), so that a signed-in session is left as it was.
        if (state_.token) return std::unexpected(refusal("sign_in_busy"));
        state_.clear(std::nullopt);
        auto bound = listener::Socket::bind();
        if (!bound) {
            state_.notice = refusal("sign_in_unavailable");
            return std::unexpected(refusal("sign_in_unavailable"));
        }
        socket = std::move(*bound);
        // The attempt is made from the port, so the listener has to be bound first.
        auto attempt = identity::Attempt::make(socket->port());
        std::optional<secret::SecretBuffer> url;
        if (attempt) url = attempt->authorization_url(identity_);
        // Empty when either the attempt or its address couldn't be made; both end the same way.
        if (!url) {
            // Nobody will wait on this listener, so it is closed here.
            socket->close();
            state_.notice = refusal("sign_in_unavailable");
            return std::unexpected(refusal("sign_in_unavailable"));
        }
        // Copied before the original moves into `waiting`. The copy is for the opener, outside the
        // lock; the original stays for the page and for sign_in_open_browser().
        url_copy = *url;
        const std::int64_t deadline = clock_->now_ms() + attempt_ms;
        state_.waiting.emplace(std::move(*url), std::move(*attempt), socket, deadline);
        state_.phase = Phase::SigningIn;
        // Read after clear(), so it is the number that later steps of this very attempt compare
        // with.
        generation = state_.generation;
        word = state_.waiting->browser;
    }
    // The browser's verdict may come long after the start has answered; the page reads it in the
    // session's snapshot whenever it comes.
    opener.open_then(url_copy->expose(), [word](platform::LinkOpener::Outcome o) { word->tell(o.has_value()); });
    url_copy.reset();
    // Sees only a failure that has been told by now. The attempt goes on either way and only the
    // notice changes, provided that no cancel or newer attempt came in between.
    if (word->word.load() == BrowserWord::Failed) {
        auto guard = mutex_.lock();
        if (state_.generation == generation) state_.notice = refusal("link_unavailable");
    }
    // The snapshot is taken last, so it already shows a notice set just above.
    return Started{snapshot(), SignIn{std::move(socket), generation}};
}

// Runs the listener until the attempt ends, and gives true only when finish() signed the user in.
// Each round checks the session under the lock, accepts at most one connection, lets every held
// one make progress and sleeps only if nothing happened.
bool Session::sign_in_wait(SignIn sign_in) {
    CloseOnExit closer{sign_in.socket};
    if (!sign_in.socket) return false;
    listener::Socket& socket = *sign_in.socket;
    const std::uint16_t port = socket.port();
    std::vector<listener::Connection> held;
    int strikes = 0;

    for (;;) {
        std::chrono::milliseconds wait_at_most = idle_wait;
        {
            auto guard = mutex_.lock();
            // Looked at again in each round because the lock isn't held in between. Another
            // generation means the state belongs to someone else, so the waiter leaves without
            // touching it.
            if (!state_.waiting || state_.generation != sign_in.generation) return false;
            const std::int64_t left = state_.waiting->deadline - clock_->now_ms();
            if (left <= 0) {
                state_.clear(refusal("sign_in_timed_out"));
                return false;
            }
            // With 100 ms left the waiter sleeps 100 ms at most instead of 250, so the timeout
            // shows on time.
            wait_at_most = std::min(wait_at_most, std::chrono::milliseconds(left));
        }
        // Sleeps until something happens: a connection, bytes, a cancel (which closes the
        // socket), the attempt's end or the first held connection's time running out.
        auto idle = [&] {
            std::vector<int> streams;
            auto limit = wait_at_most;
            for (const listener::Connection& c : held) {
                streams.push_back(c.fd());
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    c.accepted() + connection_time - std::chrono::steady_clock::now());
                // The cast cuts fractions off: 3.7 ms become 3, and waking then would find the
                // connection not yet expired. The added millisecond avoids that, and the floor of
                // 1 ms covers a connection already overdue.
                limit = std::min(limit, std::max(left + 1ms, 1ms));
            }
            socket.wait(streams, limit);
        };

        bool activity = false;
        auto accepted = socket.accept();
        if (std::holds_alternative<listener::Closed>(accepted)) return false;
        if (auto* fresh = std::get_if<listener::Connection>(&accepted)) {
            activity = true;
            listener::Connection connection = std::move(*fresh);
            if (held.size() < most_connections && connection.make_nonblocking()) held.push_back(std::move(connection));
            // Otherwise it closes here, unanswered.
        } else if (held.empty()) {
            // With no connection held there is nothing to hear, so the next round starts over with
            // the session's checks.
            idle();
            continue;
        }

        // `i` moves on only when a connection stays. take() removes the one at `i`, and the next
        // slides into its place.
        for (std::size_t i = 0; i < held.size();) {
            listener::Connection& c = held[i];
            // Moves the connection out before erasing its slot. Afterwards `c` no longer refers to
            // it, so anything needed from `c`, such as received(), must be read before the call.
            auto take = [&] {
                listener::Connection out = std::move(c);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
                return out;
            };
            if (std::chrono::steady_clock::now() - c.accepted() >= connection_time) {
                // A connection that never sent a byte costs no strike when its time runs out.
                if (c.received() > 0) ++strikes;
                take();
                continue;
            }
            listener::Heard heard = c.hear(port);
            if (std::holds_alternative<listener::Nothing>(heard)) {
                ++i;
            } else if (std::holds_alternative<listener::Progress>(heard)) {
                activity = true;
                ++i;
            } else if (std::holds_alternative<listener::Drop>(heard)) {
                if (c.received() > 0) ++strikes;
                take();
            } else if (auto* page = std::get_if<listener::Answer>(&heard)) {
                listener::answer(take(), page->page, page->french);
                ++strikes;
                activity = true;
            } else {
                auto& callback = std::get<listener::Callback>(heard);
                listener::Connection connection = take();
                bool ours;
                {
                    auto guard = mutex_.lock();
                    // Only a callback with this attempt's own state may end the wait. The attempt
                    // is empty once finish() has taken it, and nothing matches then.
                    ours = state_.waiting && state_.generation == sign_in.generation && state_.waiting->attempt &&
                           state_.waiting->attempt->state_matches(callback.state.expose());
                }
                if (ours) {
                    // Closed before the exchange, so no further callback is accepted while it
                    // runs.
                    socket.close();
                    held.clear();  // the others close unanswered
                    return finish(std::move(connection), std::move(callback), sign_in);
                }
                // A callback with another state is answered and counted, but the attempt goes on,
                // so a stray one can't end it.
                listener::answer(std::move(connection), listener::Page::NotFromThisApp, callback.french);
                ++strikes;
                activity = true;
            }
        }

        // One round can add several strikes, from 19 to 23 with four held connections, hence the
        // comparison with >=.
        if (strikes >= most_strikes) {
            socket.close();
            held.clear();
            end_attempt(sign_in.generation, Code::sign_in_failed);
            return false;
        }
        // After activity the next round follows at once, since each round accepts only one
        // connection and more may be waiting.
        if (!activity) idle();
    }
}

// Takes the attempt out of the session, exchanges the code without the lock and stores the token
// only if the generation still holds. Each way out sends the browser exactly one page.
bool Session::finish(listener::Connection connection, listener::Callback callback, const SignIn& sign_in) {
    sign_in.socket->close();
    const bool french = callback.french;
    std::optional<identity::Attempt> attempt;
    {
        auto guard = mutex_.lock();
        if (!state_.waiting || state_.generation != sign_in.generation || !state_.waiting->attempt) {
            // Released first, so that writing to the browser doesn't hold up the session.
            guard.release();
            listener::answer(std::move(connection), listener::Page::NotFinished, french);
            return false;
        }
        attempt = std::move(state_.waiting->attempt);
        // A moved-from optional still counts as filled, so it has to be reset. The empty attempt
        // inside a present `waiting` means "finishing": sign_in_open_browser() refuses from then
        // on.
        state_.waiting->attempt.reset();  // finishing from here on
    }

    if (auto* error = std::get_if<listener::Error>(&callback.answered)) {
        // "access_denied" is reported as the user's cancelling; every other error counts as a
        // failed sign-in.
        const bool denied = error->error == "access_denied";
        end_attempt(sign_in.generation, denied ? Code::sign_in_denied : Code::sign_in_failed);
        listener::answer(std::move(connection), denied ? listener::Page::Cancelled : listener::Page::NotFinished,
                         french);
        return false;
    }

    auto& received = std::get<listener::Code>(callback.answered);
    auto code = secret::Secret::parse(std::move(received.code));
    if (!code) {
        end_attempt(sign_in.generation, Code::sign_in_failed);
        listener::answer(std::move(connection), listener::Page::NotFinished, french);
        return false;
    }

    // The exchange uses the attempt up and runs without the lock, which is why the generation is
    // compared again afterwards.
    identity::Exchanged exchanged = std::move(*attempt).exchange(*transport_, identity_, std::move(*code));
    attempt.reset();
    // A result of kind Token without a token ends here too and falls to the default,
    // sign_in_failed.
    if (exchanged.kind != identity::Exchanged::Kind::Token || !exchanged.token) {
        Code failure = Code::sign_in_failed;
        switch (exchanged.kind) {
            case identity::Exchanged::Kind::Invalid: failure = Code::sign_in_invalid; break;
            case identity::Exchanged::Kind::NotAllowed: failure = Code::sign_in_refused; break;
            case identity::Exchanged::Kind::RateLimited: failure = Code::sign_in_rate_limited; break;
            case identity::Exchanged::Kind::Unreachable: failure = Code::identity_unreachable; break;
            default: break;
        }
        end_attempt(sign_in.generation, failure);
        listener::answer(std::move(connection), listener::Page::NotFinished, french);
        return false;
    }

    {
        auto guard = mutex_.lock();
        if (state_.generation != sign_in.generation) {
            // Cancelled, signed out or replaced during the exchange: this token must not live on.
            guard.release();
            (void)identity::revoke(*transport_, identity_, *exchanged.token);
            exchanged.token.reset();
            listener::answer(std::move(connection), listener::Page::NotFinished, french);
            return false;
        }
        state_.waiting.reset();
        // When by_account() is true nothing is saved here. Otherwise a failed save only leaves a
        // notice: the sign-in still succeeds with the token held in memory.
        if (!credentials_->by_account()) {
            state_.notice = credentials_->save(*exchanged.token)
                                ? std::nullopt
                                : std::optional<Refusal>(refusal("credential_store_unavailable"));
        } else if (state_.notice && state_.notice->code == "link_unavailable") {
            // The browser that would not open for this attempt is of no more concern: the attempt
            // came back. Left, it would stay on every screen of the signed-in user.
            state_.notice.reset();
        }
        state_.token = std::move(exchanged.token);
        exchanged.token.reset();
        state_.phase = Phase::Checking;
    }
    // Answered before check(), so the browser doesn't wait for it. What check() returns doesn't
    // change the result: the user is signed in.
    listener::answer(std::move(connection), listener::Page::SignedIn, french);
    (void)check();
    return true;
}

// Ends a waiting attempt. With none waiting and the user signed out it only dismisses the notice;
// when signed in it does nothing.
void Session::sign_in_cancel() {
    auto guard = mutex_.lock();
    if (state_.waiting) {
        state_.clear(std::nullopt);
    } else if (state_.phase == Phase::SignedOut) {
        state_.notice.reset();
    }
}

// Opens the address of the attempt already waiting, with the same listener and deadline. A failure
// told at once goes back to the caller and isn't set as the session's notice.
std::expected<void, Refusal> Session::sign_in_open_browser(const platform::LinkOpener& opener) {
    std::optional<secret::SecretBuffer> url;
    std::shared_ptr<BrowserWord> word;
    {
        // The address stays on show for as long as no browser took it.
        auto guard = mutex_.lock();
        if (!state_.waiting || !state_.waiting->attempt) return std::unexpected(refusal("no_sign_in_waiting"));
        Waiting& waiting = *state_.waiting;
        url = waiting.url;
        // Read before `browser` is replaced on the next line, or the earlier opening's failure
        // would be lost.
        waiting.browser_failed = waiting.browser_failing();
        // A fresh object for each opening: a late verdict on the earlier one lands in the old
        // object and can't be taken for this one's.
        waiting.browser = word = std::make_shared<BrowserWord>();
    }
    opener.open_then(url->expose(), [word](platform::LinkOpener::Outcome o) { word->tell(o.has_value()); });
    url.reset();
    if (word->word.load() == BrowserWord::Failed) return std::unexpected(refusal("link_unavailable"));
    return {};
}

// Does nothing when the generation has moved on, so an old attempt can't wipe out a newer one or
// its notice.
void Session::end_attempt(std::uint64_t generation, Code code) {
    auto guard = mutex_.lock();
    if (state_.generation == generation) state_.clear(refusal(code));
}

// Signs out on this computer in one step under the lock and leaves the network part to revoke(),
// for which it returns the token. Without a token there is no revocation and no pending notice.
SignOut Session::sign_out() {
    auto guard = mutex_.lock();
    std::optional<secret::Secret> token = std::move(state_.token);
    // Needed because moving from the optional leaves it filled, and the session would still look
    // signed in.
    state_.token.reset();
    state_.clear(token ? std::optional<Refusal>(refusal("disconnect_pending")) : std::nullopt);
    SignOut out;
    // Called even when no token was in memory, so that a stored one goes as well.
    if (!credentials_->remove()) out.warning = refusal("credential_store_unavailable");
    // The generation is read after clear(), so revoke() can tell whether anything has started
    // since the sign-out.
    if (token) out.revocation = Revocation{std::move(*token), state_.generation};
    return out;
}

// Calls the network without the lock, then replaces the pending notice with the outcome. If a new
// sign-in has begun meanwhile, the token is still revoked but the newer notice stays.
void Session::revoke(Revocation revocation) {
    std::optional<secret::Secret> token = std::move(revocation.token);
    const bool revoked = identity::revoke(*transport_, identity_, *token);
    token.reset();
    auto guard = mutex_.lock();
    if (state_.generation == revocation.generation)
        state_.notice = refusal(revoked ? Code::disconnected : Code::disconnect_unconfirmed);
}

}  // namespace veskarn_core::session
