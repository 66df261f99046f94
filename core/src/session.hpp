#pragma once

// The one shared object through which the program talks to the maker's site and catalog: the
// sign-in (the access token), the account, a sign-in attempt in progress, the last notice for
// the user and the phase the session view shows. Used from many threads: one mutex guards the
// whole state and is never held across network I/O; a generation counter, raised by every
// clear, tells work done outside the lock whether its result still applies.
//
// Also here: the table of refusals (every failure the page can see), and the loading of what
// the catalog says a game should install: the signed plan of a flavor and channel and the
// signed add-on list of a channel, each fetched with a fresh nonce and verified whole (the
// attestation, the signed document, and that both agree with each other and with the request)
// before anything in it is used.

#include "account.hpp"
#include "content.hpp"
#include "identity.hpp"
#include "json.hpp"
#include "keys.hpp"
#include "listener.hpp"
#include "net.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "secret.hpp"
#include "sources.hpp"
#include "sync.hpp"
#include "verify.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskarn_core::session {

// ---------------------------------------------------------------------------------------------
// Refusals: every failure the page can see, a stable snake_case code and the user's message,
// both fixed texts of the program.

// The codes, sorted; each is one enumerator of `Code` and one row of the table of messages
// (session_refusal.cpp).
#define VESKARN_REFUSAL_CODES(X) \
    X(addons_missing) X(app_folder_failed) X(app_release_failed) X(cancelled) X(catalog_busy) X(catalog_not_set) \
    X(catalog_unexpected) X(catalog_unreachable) X(channel_not_allowed) X(clock_wrong) \
    X(credential_store_unavailable) X(curseforge_unavailable) X(curseforge_unreachable) X(disconnect_pending) \
    X(disconnect_unconfirmed) X(disconnected) X(disk_full) X(download_refused) X(download_too_large) \
    X(earlier_publish_completed) X(folder_gone) X(folder_link) X(folder_not_opened) X(game_folder_gone) X(game_not_found) \
    X(identity_unreachable) X(installer_missing) X(installing) X(link_distribution_off) X(link_folder_missing) \
    X(link_input) X(link_no_release) X(link_not_found) X(link_not_wow) X(link_unavailable) X(no_access) \
    X(no_beta_app) X(no_capture) X(no_release_on_channel) X(no_sign_in_waiting) X(not_available) X(not_newer) \
    X(not_on_beta_yet) X(not_ours) X(nothing_to_install) X(number_taken) X(only_game) X(publish_failed) \
    X(publish_in_progress) X(publish_refused) X(read_only) X(release_not_installable) X(release_too_large) \
    X(revisions_out_of_order) X(settings_account_gone) X(settings_busy) X(settings_failed) X(settings_game_open) \
    X(settings_no_account) X(settings_not_restored) X(settings_not_there) X(settings_nothing_chosen) \
    X(settings_nothing_to_undo) X(settings_write_failed) X(sign_in_busy) X(sign_in_denied) X(sign_in_ended) \
    X(sign_in_failed) X(sign_in_invalid) X(sign_in_rate_limited) X(sign_in_refused) X(sign_in_timed_out) \
    X(sign_in_unavailable) X(signed_out) X(unknown_flavor) X(update_needed) X(verification_failed) \
    X(wow_folder_invalid) X(write_denied) X(write_failed) X(write_in_use)

enum class Code : std::uint8_t {
#define VESKARN_REFUSAL_ENUMERATOR(name) name,
    VESKARN_REFUSAL_CODES(VESKARN_REFUSAL_ENUMERATOR)
#undef VESKARN_REFUSAL_ENUMERATOR
};

inline constexpr std::string_view code_names[] = {
#define VESKARN_REFUSAL_NAME(name) #name,
    VESKARN_REFUSAL_CODES(VESKARN_REFUSAL_NAME)
#undef VESKARN_REFUSAL_NAME
};

// The code's text, e.g. "signed_out".
constexpr std::string_view name(Code code) noexcept { return code_names[static_cast<std::size_t>(code)]; }

// The code whose text equals `text` byte for byte; nothing for any other text (a word read from a
// catalog's answer is chosen only when it is one of the codes it may be).
constexpr std::optional<Code> code_named(std::string_view text) noexcept {
    for (std::size_t i = 0; i < std::size(code_names); ++i)
        if (code_names[i] == text) return static_cast<Code>(i);
    return std::nullopt;
}

// A code written as its text in the source, checked when compiled: a literal that is no code
// does not build.
struct CodeText {
    Code code;
    template <std::size_t N>
    consteval CodeText(const char (&text)[N]) : code(checked(std::string_view(text, N - 1))) {}

private:
    static consteval Code checked(std::string_view text) {
        const auto code = code_named(text);
        if (!code) throw "not a refusal code";  // not a constant expression: the build fails here
        return *code;
    }
};

struct Refusal {
    std::string_view code;
    std::string_view message;

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The platforms whose texts differ where a text names the system (its credential store, its
// refusal to let a folder change), and the one this build is for.
enum class Platform { Windows, MacOS, Linux };
#if defined(_WIN32)
inline constexpr Platform built_platform = Platform::Windows;
#elif defined(__APPLE__)
inline constexpr Platform built_platform = Platform::MacOS;
#else
inline constexpr Platform built_platform = Platform::Linux;
#endif

struct SystemWords {
    std::string_view credential_store_unavailable;
    std::string_view write_denied;
    // The page's notice for folders the system refused names them between these two pieces:
    // denied_lead + names + "." + denied_advice (write_denied is it for "the AddOn's folder", but
    // for the button named last on Linux).
    std::string_view denied_lead;
    std::string_view denied_advice;
    // The reason of a failed take-over, inside the page's own sentence.
    std::string_view denied_reason;
    // write_denied's message when the folder that refused is known: the work folder, the AddOns
    // folder (each with the way on of the install screen), and the work folder with the plain
    // Try again of a settings copy or its undo.
    std::string_view work_folder_denied;
    std::string_view add_ons_denied;
    std::string_view work_folder_denied_retry;
};
// The messages of those codes as worded for `platform`; the table holds the built platform's.
SystemWords system_words(Platform platform) noexcept;

// The row of the table of the code. Pure and allocation-free.
Refusal refusal(Code code) noexcept;
inline Refusal refusal(CodeText code) noexcept { return refusal(code.code); }

// The string value of a top-level member of a JSON object body; nothing when the body is over
// 2 MiB, not UTF-8, not JSON, not an object, or the member is missing or not a string.
std::optional<std::string> field_of(std::string_view body, std::string_view member);

// The refusal for an error answer of the plan and add-on list endpoints, chosen by the exact
// text of the body's "error" member; anything else is "catalog_unreachable". A catalog text is
// never passed through as a code.
Refusal plan_refusal(std::string_view body);

// ---------------------------------------------------------------------------------------------
// The session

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

// What the browser made of the address handed to it last. The opener tells it whenever it knows,
// from a thread of its own (a handler may give up seconds after it started), and reaches nothing
// else of the session.
struct BrowserWord {
    enum Word : int { Pending, Took, Failed };
    std::atomic<int> word{Pending};
    void tell(bool took) { word.store(took ? Took : Failed); }
};

// A sign-in in progress. Dropping it closes the listener first, then wipes the attempt's
// secrets and the address.
struct Waiting {
    secret::SecretBuffer url;
    std::optional<identity::Attempt> attempt;  // taken out once the browser came back
    std::shared_ptr<listener::Socket> socket;
    std::int64_t deadline = 0;  // session clock, ms
    bool browser_failed = false;  // a browser failed the address before the last hand-over
    std::shared_ptr<BrowserWord> browser = std::make_shared<BrowserWord>();  // the last hand-over

    // Whether the address is still to be opened by hand: the last hand-over failed, or it is
    // pending after one that failed.
    bool browser_failing() const;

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
    bool saving = false;  // the credential store is keeping the new sign-in (it may be asking the user)

    // Resets everything but the generation, which goes up by one, and sets the notice.
    void clear(std::optional<Refusal> new_notice);
};

// A copy of the state for the session view and for commands that test the account.
struct Snapshot {
    std::optional<std::int64_t> waiting;  // the deadline of a waiting sign-in
    bool finishing = false;               // its callback has arrived, the code is being exchanged
    // The waiting sign-in's address, which the user can always copy (a browser that opened on
    // another screen is as lost as one that failed); none once the callback arrived.
    std::optional<secret::SecretBuffer> address;
    bool browser_failed = false;  // the last try to open the address in a browser failed
    std::optional<account::Account> account;  // phase Ready only; avatar replaced by the picture to show
    std::optional<std::uint8_t> role;         // phase Ready only: 1 supporter, 2 admin
    std::vector<std::string> flavors;
    std::vector<verify::Channel> channels;
    std::optional<Refusal> notice;
    Phase phase = Phase::SignedOut;
    bool saving = false;  // checking: the credential store is keeping the sign-in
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
    // The account check once more for a held sign-in whose account could not be read (the
    // catalog was not reached, or its answer was not usable); the phase reads "checking" until
    // the outcome is in. A check already running is waited for instead. Nothing otherwise.
    void check_again();
    // The shared rules applied to a catalog request's outcome: a changed generation gives
    // "signed_out", status 401 ends the sign-in.
    std::expected<net::Answer, Refusal> settle(std::uint64_t generation, std::expected<net::Answer, Refusal> outcome);
    // A copy of the token and the generation when signed in with a known account.
    std::expected<std::pair<secret::Secret, std::uint64_t>, Refusal> entitled();
    // The site page where the user can also disconnect the application.
    std::string profile_page() const;

    // Has the credential store keep the held token (per-account stores only), then takes the
    // account. The store may stop to ask the user (a new keyring's password): the lock is not
    // held meanwhile, so the session view says the sign-in is being saved.
    std::optional<Refusal> keep_then_ready(account::Me me, std::uint64_t generation);
    // The 401 rule for callers that already hold the lock.
    std::optional<Refusal> refused(State& state, std::uint16_t status);

    // The locked state, for operations of the session written elsewhere (plan loading).
    struct Locked {
        sync::PoisonableMutex::Guard guard;
        State& state;
    };
    Locked lock();
    // The locked state once the account is known: a running account check is waited for first.
    // Unless signed in with a known account, the refusal of the state the session is in: the
    // catalog's when it could not be used for the account, "signed_out" only when no sign-in is
    // held.
    std::expected<Locked, Refusal> known();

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
    void end_attempt(std::uint64_t generation, Code code);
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
    std::condition_variable checked_;  // an account check ended
    State state_;
};

}  // namespace veskarn_core::session

// ---------------------------------------------------------------------------------------------
// Plan and add-on list loading

namespace veskarn_core::verify {

// A verified add-on list; nothing of it is kept by the session.
struct VerifiedAddons {
    json::Value document;
    std::int64_t release = 0;
    std::int64_t valid_until = 0;  // ms since 1970
    Channel channel = Channel::Stable;
};

// What a plan was asked for.
struct PlanRequest {
    std::string_view flavor;
    Channel channel = Channel::Stable;
    std::string_view nonce;
};

inline constexpr std::size_t kMaxAnswer = 2'097'152;

// Checks a plan answer completely; the first failure is the result.
std::expected<VerifiedPlan, VerifyError> verify_plan(const keys::TrustedKeys& keys, std::string_view body,
                                                     const PlanRequest& request, std::int64_t now);

// Checks an add-on list answer completely; the first failure is the result.
std::expected<VerifiedAddons, VerifyError> verify_addons(const keys::TrustedKeys& keys, std::string_view body,
                                                         Channel channel, std::string_view nonce, std::int64_t now);

}  // namespace veskarn_core::verify

namespace veskarn_core::session {

// The refusal for a failed verification of a plan or add-on list answer. A statement from the
// future or an expired one is blamed on the computer's clock only when the answer's Date
// header (an HTTP date) is more than two minutes away from `now`.
Refusal verification_refusal(const verify::VerifyError& error, const std::optional<std::string>& date, std::int64_t now);

// The verified plans of a session, at most one per (flavor, channel). Every operation works
// under the session's own lock, which guards this list as part of the session state. A plan
// belongs to the sign-in generation in which it was verified: every clear of the session
// (sign-out, new sign-in, an ended sign-in) raises the generation and so drops them all.
class Plans {
public:
    // Fetches the plan of a flavor and channel with a fresh nonce, verifies it completely and
    // keeps it; gives the release's plan view. Whatever the outcome, the plan kept before for
    // the pair is gone once the answer is in.
    std::expected<content::PlanView, Refusal> load(Session& session, const keys::TrustedKeys& keys,
                                                   const paths::PathPolicy& policy, std::string_view flavor,
                                                   verify::Channel channel);

    // A copy of the kept plan for exactly that pair; no network.
    std::optional<verify::VerifiedPlan> verified(Session& session, std::string_view flavor, verify::Channel channel);

private:
    struct Kept {
        std::uint64_t generation = 0;
        verify::VerifiedPlan plan;
    };
    // Drops plans of an earlier generation. The session lock is held.
    void prune(std::uint64_t generation);

    std::vector<Kept> kept_;
};

// Fetches the add-on list of a channel with a fresh nonce and verifies it completely. Nothing
// is kept.
std::expected<verify::VerifiedAddons, Refusal> addons_load(Session& session, const keys::TrustedKeys& keys,
                                                           verify::Channel channel);

}  // namespace veskarn_core::session
