#pragma once

// The one shared object through which the program talks to the maker's site and catalog: the
// sign-in (the access token), the account, a sign-in attempt in progress, the last notice for
// the user and the phase the session view shows. Used from many threads: one mutex guards the
// whole state and is never held across network I/O; a generation counter, raised by every
// clear, tells work done outside the lock whether its result still applies.

#include "account.hpp"
#include "identity.hpp"
#include "listener.hpp"
#include "net.hpp"
#include "platform.hpp"
#include "refusal.hpp"
#include "secret.hpp"
#include "sync.hpp"
#include "verify.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskarn_core::session {

// The current time in milliseconds since 1970-01-01 UTC; the application reads the system clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now_ms() const = 0;
};

enum class Phase : std::uint8_t {
    SignedOut = 0,
    SigningIn = 1,   // an attempt is waiting for the browser
    Checking = 2,    // a token is held, the account is being read
    CantReach = 3,   // the account check did not reach the catalog
    Unexpected = 4,  // the catalog's answer was not usable
    Ready = 5,       // signed in, account known
};

// A sign-in in progress. Dropping it closes the listener first, then wipes the attempt's
// secrets and the address.
struct Waiting {
    secret::SecretBuffer url;
    std::optional<identity::Attempt> attempt;  // taken out once the browser came back
    std::shared_ptr<listener::Socket> socket;
    std::int64_t deadline = 0;  // session clock, ms

    Waiting(secret::SecretBuffer url, identity::Attempt attempt, std::shared_ptr<listener::Socket> socket,
            std::int64_t deadline);
    ~Waiting();
    Waiting(Waiting&&) noexcept = default;
    Waiting& operator=(Waiting&&) = delete;  // replacing one must go through its destructor
};

struct State {
    std::optional<secret::Secret> token;
    std::optional<account::Me> account;
    std::optional<Waiting> waiting;
    std::uint64_t generation = 0;
    std::optional<Refusal> notice;
    Phase phase = Phase::SignedOut;

    // Resets everything but the generation, which goes up by one, and sets the notice.
    void clear(std::optional<Refusal> new_notice);
};

// A copy of the state for the session view and for commands that test the account.
struct Snapshot {
    std::optional<std::int64_t> waiting;  // the deadline of a waiting sign-in
    bool finishing = false;               // its callback has arrived, the code is being exchanged
    std::optional<account::Account> account;  // phase Ready only; avatar replaced by the picture to show
    std::optional<std::uint8_t> role;         // phase Ready only: 1 supporter, 2 admin
    std::vector<std::string> flavors;
    std::vector<verify::Channel> channels;
    std::optional<Refusal> notice;
    Phase phase = Phase::SignedOut;
};

// Handed by sign_in_start to the waiter thread.
struct SignIn {
    std::shared_ptr<listener::Socket> socket;
    std::uint64_t generation = 0;
};

// Handed by sign_out to the revoke thread.
struct Revocation {
    secret::Secret token;
    std::uint64_t generation = 0;
};

struct SignOut {
    std::optional<Revocation> revocation;  // present when a token was held
    std::optional<Refusal> warning;        // the stored sign-in could not be deleted
};

struct Started {
    Snapshot snapshot;
    SignIn sign_in;
};

// What the shell builds the session from.
struct Parts {
    std::string site;       // https origin, no trailing "/"
    std::string client_id;  // the OAuth client id
    std::optional<std::string> catalog;
    std::unique_ptr<net::Transport> transport;
    std::unique_ptr<platform::CredentialStore> credentials;
    std::unique_ptr<Clock> clock;
};

class Session {
public:
    explicit Session(Parts parts);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- state ----
    Snapshot snapshot();
    // Reads the account of the held token. A refusal only when an account was already known
    // and the catalog could not be used this time; otherwise the outcome is the new state.
    std::optional<Refusal> check();
    // At start-up, on its own thread: the stored sign-in, then the account check.
    void resume();
    // The shared rules applied to a catalog request's outcome: a changed generation gives
    // "signed_out", status 401 ends the sign-in.
    std::expected<net::Answer, Refusal> settle(std::uint64_t generation, std::expected<net::Answer, Refusal> outcome);
    // A copy of the token and the generation when signed in with a known account.
    std::expected<std::pair<secret::Secret, std::uint64_t>, Refusal> entitled();
    // The site page where the user can also disconnect the application.
    std::string profile_page() const;

    // Asks the credential store to keep the held token (per-account stores only). Lock held.
    void keep(State& state, bool admin);
    // The 401 rule for callers that already hold the lock.
    std::optional<Refusal> refused(State& state, std::uint16_t status);

    // The locked state, for operations of the session written elsewhere (plan loading).
    struct Locked {
        sync::PoisonableMutex::Guard guard;
        State& state;
    };
    Locked lock();

    // ---- catalog requests ----
    std::expected<net::Answer, Refusal> send(std::uint8_t kind, std::string_view path, std::optional<std::string> body,
                                             const secret::Secret& token, std::uint64_t limit);
    std::expected<net::Answer, Refusal> catalog_get(std::string_view path, std::uint64_t limit);
    std::expected<net::Answer, Refusal> catalog_post(std::string_view path, std::optional<std::string> body,
                                                     std::uint64_t limit);
    std::expected<net::Answer, Refusal> catalog_json(std::uint8_t kind, std::string_view path, std::string body,
                                                     std::uint64_t limit);
    std::expected<net::Answer, Refusal> catalog_download(std::string_view path, net::Sink& sink, std::uint64_t limit);

    // ---- sign-in flow ----
    std::expected<Started, Refusal> sign_in_start(const platform::LinkOpener& opener);
    // Serves the loopback listener until the browser comes back; true when now signed in.
    bool sign_in_wait(SignIn sign_in);
    void sign_in_cancel();
    std::expected<void, Refusal> sign_in_open_browser(const platform::LinkOpener& opener);
    void end_attempt(std::uint64_t generation, std::string_view code);
    SignOut sign_out();
    // On its own thread: asks the site to revoke the token and tells the user how it went.
    void revoke(Revocation revocation);

    const std::string& site() const { return site_; }
    const std::optional<std::string>& catalog() const { return catalog_; }
    const Clock& clock() const { return *clock_; }

private:
    bool finish(listener::Connection connection, listener::Callback callback, const SignIn& sign_in);

    std::string site_;
    identity::Settings identity_;
    std::optional<std::string> catalog_;
    std::unique_ptr<net::Transport> transport_;
    std::unique_ptr<platform::CredentialStore> credentials_;
    std::unique_ptr<Clock> clock_;
    sync::PoisonableMutex mutex_;
    State state_;
};

}  // namespace veskarn_core::session
