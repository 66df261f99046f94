/*
 * Turns a catalog answer into a plan or add-on list that the rest of the program may use. A load
 * first tests the account under the session lock, sends the request with a new nonce, then takes
 * the lock again and checks that the sign-in generation has not changed. The body goes through
 * JSON parsing, the attestation, the document signature and cross-checks between all of them.
 * Failures travel as numbered kinds and are turned into refusal words at the end. Accepted plans
 * stay in a list tied to the generation; add-on lists go straight to the caller.
 */
#include "session.hpp"

#include <algorithm>

#include "hash.hpp"
#include "time.hpp"
#include "try.hpp"

namespace veskarn_core::verify {

namespace {

// Each kind of document has its own purpose string, handed to verify_snapshot with the signature:
// this one by verify_plan, the next by verify_addons.
constexpr std::string_view kReleasePurpose = "veskarn-ui/release/v1";
constexpr std::string_view kAddonsPurpose = "veskarn-ui/addons/v1";

// The numbers are shared with verification_refusal, which picks out 0, 14, 15, 19 and 26, so
// renumbering a kind here must be matched there.
std::unexpected<VerifyError> fail(std::uint8_t kind) { return std::unexpected(VerifyError::of(kind)); }
std::unexpected<VerifyError> malformed(std::string_view item) { return std::unexpected(VerifyError::with_item(2, item)); }

// A missing member and one that is not a string both come back empty, so callers report either
// case under the same item name. The view points into the JSON value and must not outlive it.
std::optional<std::string_view> string_member(const json::Value& value, std::string_view name) {
    const json::Value* v = value.get(name);
    return v != nullptr ? v->as_str() : std::nullopt;
}

std::optional<std::int64_t> integer_member(const json::Value& value, std::string_view name) {
    const json::Value* v = value.get(name);
    return v != nullptr ? v->as_safe_integer() : std::nullopt;
}

// The three strings of an attestation object.
struct Attestation {
    // These are views into the parsed answer, so copying the struct copies no text and the answer
    // has to stay alive while it is used.
    std::string_view statement, key_id, signature;
};
struct ReleaseSignature {
    std::string_view key_id, signature;
};

// Members are tested in a fixed order and the first bad one is named: an object lacking both keyId
// and signature is reported as "keyId".
std::expected<Attestation, VerifyError> attestation_of(const json::Value& a) {
    const auto statement = string_member(a, "statement");
    if (!statement) return malformed("statement");
    const auto key_id = string_member(a, "keyId");
    if (!key_id) return malformed("keyId");
    const auto signature = string_member(a, "signature");
    if (!signature) return malformed("signature");
    return Attestation{*statement, *key_id, *signature};
}

std::expected<ReleaseSignature, VerifyError> release_signature_of(const json::Value& r) {
    const auto key_id = string_member(r, "keyId");
    if (!key_id) return malformed("keyId");
    const auto signature = string_member(r, "signature");
    if (!signature) return malformed("signature");
    return ReleaseSignature{*key_id, *signature};
}

// The document's "release"."number".
std::optional<std::int64_t> document_release(const json::Value& document) {
    const json::Value* release = document.get("release");
    return release != nullptr ? integer_member(*release, "number") : std::nullopt;
}

// Runs the tests that need no knowledge of the content, cheapest first, so an oversized body never
// reaches the parser. A body of exactly 2'097'152 bytes passes; one byte more gives kind 1.
std::expected<json::Value, VerifyError> parsed(const keys::TrustedKeys& keys, std::string_view body) {
    if (!keys.verification_available()) return fail(0);
    if (body.size() > kMaxAnswer) return fail(1);
    auto value = json::parse(body);
    if (!value) return malformed("not JSON");
    return std::move(*value);
}

}  // namespace

// The shape of the whole answer is settled before any signature is checked, and the documents are
// compared with each other only after both signatures have passed.
std::expected<VerifiedPlan, VerifyError> verify_plan(const keys::TrustedKeys& keys, std::string_view body,
                                                     const PlanRequest& request, std::int64_t now) {
    VESKARN_TRY(answer, parsed(keys, body));
    if (!answer->is_object()) return malformed("not an object");

    const auto flavor = string_member(*answer, "flavor");
    if (!flavor) return malformed("flavor");
    const auto channel = string_member(*answer, "channel");
    if (!channel) return malformed("channel");
    const auto manifest = string_member(*answer, "manifest");
    if (!manifest) return malformed("manifest");
    const auto release = integer_member(*answer, "release");
    if (!release) return malformed("release");
    const json::Value* offered = answer->get("sources");
    if (offered == nullptr || !offered->is_array()) return malformed("sources");

    std::optional<Attestation> attestation;
    // An absent member and a JSON null both leave the optional empty and are reported later as
    // kind 3, while a string or number in this place is malformed.
    if (const json::Value* a = answer->get("attestation"); a != nullptr && !a->is_null()) {
        if (!a->is_object()) return malformed("attestation");
        VESKARN_TRY(read, attestation_of(*a));
        attestation = *read;
    }
    std::optional<ReleaseSignature> release_signature;
    if (const json::Value* r = answer->get("releaseSignature"); r != nullptr && !r->is_null()) {
        if (!r->is_object()) return malformed("releaseSignature");
        VESKARN_TRY(read, release_signature_of(*r));
        release_signature = *read;
    }

    // This comes after the shape test of releaseSignature, so an answer with no attestation and a
    // releaseSignature of the wrong type is reported as malformed, not as kind 3.
    if (!attestation) return fail(3);
    VESKARN_TRY(statement, verify_attestation(keys, attestation->statement, attestation->key_id, attestation->signature,
                                        request.nonce, now));

    if (!release_signature) return fail(17);
    VESKARN_TRY(document, verify_snapshot(keys, *manifest, release_signature->key_id, release_signature->signature,
                                          kReleasePurpose));

    // The hash is taken over the manifest text as it came out of the answer, not over a
    // re-serialized document, since any change in spacing or member order would change the digest.
    std::string digest = hash::sha256_hex(*manifest);
    if (digest != statement->release_sha256) return fail(27);
    const auto number = document_release(*document);
    if (!number || *number != statement->release) return fail(28);
    const json::Value* flavor_object = document->get("flavor");
    const auto id = flavor_object != nullptr ? string_member(*flavor_object, "id") : std::nullopt;
    if (!id || *id != statement->flavor) return fail(29);
    // Up to here the statement and the document only agree with each other; this ties them to what
    // was asked. A correctly signed plan for another flavor or channel stops here.
    if (*id != request.flavor || statement->channel != name(request.channel)) return fail(30);
    // The outer fields are given to neither signature check, so they must repeat the signed
    // values. With 42 in the document and the statement but 41 in the outer "release", the result
    // is kind 31.
    if (*flavor != *id || *channel != statement->channel || *release != *number) return fail(31);

    // The sources come from the signed document, and the offered list is only compared with them.
    // The plan keeps the derived ones.
    VESKARN_TRY(derived, sources::derive(*document));
    VESKARN_TRY(checked, sources::check_offered(*derived, *offered->as_array()));

    VerifiedPlan plan;
    // The id is a view into the document, so it is copied into its own string before the document
    // is moved into the plan below.
    plan.flavor = std::string(*id);
    plan.release_sha256 = std::move(digest);
    plan.release_key_id = std::string(release_signature->key_id);
    plan.attestation_key_id = std::string(attestation->key_id);
    plan.sources = std::move(*derived);
    plan.document = std::move(*document);
    plan.release = *number;
    plan.valid_until = statement->valid_until;
    plan.channel = request.channel;
    return plan;
}

// Follows the same path as verify_plan without sources. Both signed parts must be present before
// either is checked, so a missing releaseSignature gives kind 17 even when the attestation would
// fail too.
std::expected<VerifiedAddons, VerifyError> verify_addons(const keys::TrustedKeys& keys, std::string_view body,
                                                         Channel channel, std::string_view nonce, std::int64_t now) {
    VESKARN_TRY(answer, parsed(keys, body));

    const auto line = string_member(*answer, "line");
    if (!line) return malformed("line");
    const auto answer_channel = string_member(*answer, "channel");
    if (!answer_channel) return malformed("channel");
    const auto manifest = string_member(*answer, "manifest");
    if (!manifest) return malformed("manifest");
    const auto release = integer_member(*answer, "release");
    if (!release) return malformed("release");

    const json::Value* a = answer->get("attestation");
    if (a == nullptr) return fail(3);
    const json::Value* r = answer->get("releaseSignature");
    if (r == nullptr) return fail(17);

    VESKARN_TRY(attestation, attestation_of(*a));
    VESKARN_TRY(statement, verify_attestation(keys, attestation->statement, attestation->key_id,
                                              attestation->signature, nonce, now));

    VESKARN_TRY(release_signature, release_signature_of(*r));
    VESKARN_TRY(document, verify_snapshot(keys, *manifest, release_signature->key_id, release_signature->signature,
                                          kAddonsPurpose));

    if (hash::sha256_hex(*manifest) != statement->release_sha256) return fail(27);
    const auto number = document_release(*document);
    if (!number || *number != statement->release) return fail(28);
    // An add-on list belongs to no game flavor, so the statement must carry the fixed word
    // "addons" in its place; a statement issued for a flavor's plan is refused here.
    if (statement->flavor != "addons" || statement->channel != name(channel)) return fail(30);
    if (*line != "addons" || *answer_channel != name(channel) || *release != *number) return fail(31);

    return VerifiedAddons{std::move(*document), *number, statement->valid_until, channel};
}

}  // namespace veskarn_core::verify

namespace veskarn_core::session {

// A missing or unreadable date leaves the clock unblamed, and the error falls through to the
// switch as "verification_failed".
Refusal verification_refusal(const verify::VerifyError& error, const std::optional<std::string>& date, std::int64_t now) {
    if (error.kind == 14 || error.kind == 15) {
        if (date) {
            if (const auto server = time::parse_http_date(*date)) {
                // Subtracting the smaller from the larger gives the distance in milliseconds
                // whichever clock is ahead. A server 120'000 ms away still counts as agreeing;
                // 120'001 gives "clock_wrong".
                const std::int64_t off = *server > now ? *server - now : now - *server;
                if (off > 120'000) return refusal("clock_wrong");
            }
        }
    }
    switch (error.kind) {
        case 0: return refusal("not_available");
        case 26: return refusal("update_needed");
        case 19: return refusal("release_not_installable");
        default: return refusal("verification_failed");
    }
}

}  // namespace veskarn_core::session

namespace veskarn_core::session {

namespace {

// The same 2 MiB as verify::kMaxAnswer, which is tested again on the body. Keep the two equal:
// raising this one alone would let larger answers through only to fail as kind 1.
constexpr std::uint64_t kPlanAnswer = 2'097'152;

// Carries what the request needs past the end of the first lock, so the session state is not read
// while the request is under way.
struct Ticket {
    std::optional<secret::Secret> token;  // a copy, wiped as soon as the request is out
    std::uint64_t generation = 0;
};

// The account tests of a plan or add-on list load, under the lock: a copy of the token and the
// generation, or the refusal.
std::expected<Ticket, Refusal> admitted(Session& session, std::optional<std::string_view> flavor,
                                        verify::Channel channel) {
    VESKARN_TRY(locked, session.known());
    const State& state = locked->state;
    // Add-on lists pass no flavor and skip this test. For a plan, an unknown flavor is refused
    // before the channel is looked at.
    if (flavor) {
        const auto& flavors = state.account->flavors;
        if (std::none_of(flavors.begin(), flavors.end(), [&](const account::Flavor& f) { return f.key == *flavor; }))
            return std::unexpected(refusal("unknown_flavor"));
    }
    const auto& channels = state.account->channels;
    if (std::find(channels.begin(), channels.end(), channel) == channels.end())
        return std::unexpected(refusal("channel_not_allowed"));
    // Reading the token and generation under one lock guarantees that they belong to the same
    // sign-in.
    return Ticket{*state.token, state.generation};
}

// One signed request of a plan or an add-on list: the account tests, a fresh nonce appended to
// the path, the request, and the session's lock taken again once it is answered. The nonce comes
// back for the signature check, the answer for the caller to read under the lock.
struct Signed {
    // Declared first and so destroyed last: the lock outlives the answer and the nonce, and is
    // held for as long as the caller keeps this object.
    Session::Locked locked;
    // A failed transport is stored here instead of being returned by signed_get, so that
    // Plans::load still reaches the step that drops the old plan.
    std::expected<net::Answer, Refusal> outcome;
    std::optional<secret::Secret> nonce;
    std::int64_t now = 0;
};

std::expected<Signed, Refusal> signed_get(Session& session, std::optional<std::string_view> flavor,
                                          verify::Channel channel, std::string path) {
    VESKARN_TRY(ticket, admitted(session, flavor, channel));
    // Account flavor keys and the nonce are both made of URL-safe characters only.
    auto nonce = secret::Secret::generate();
    // Without a nonce an answer could not be tied to this request, so nothing is sent.
    if (!nonce) return std::unexpected(refusal("catalog_unreachable"));
    // The "&" relies on the caller's path already having a query: "/v1/addons?channel=X" becomes
    // "/v1/addons?channel=X&nonce=N".
    path += "&nonce=";
    path += nonce->expose();
    auto outcome = session.send(net::kind_get, path, std::nullopt, *ticket->token, kPlanAnswer);
    // Reset here and not at the end of the function, so the token copy is gone before a possible
    // wait for the lock.
    ticket->token.reset();
    // Read before taking the lock, so time spent waiting for it does not count towards the
    // validity check or the comparison with the server's date.
    const std::int64_t now = session.clock().now_ms();
    auto locked = session.lock();
    // Signed out (and perhaps in again) meanwhile: the answer belongs to the session that ended.
    if (locked.state.generation != ticket->generation) return std::unexpected(refusal("signed_out"));
    return Signed{std::move(locked), std::move(outcome), std::move(nonce), now};
}

// The signed body of an answer, or what refuses it: the transport's failure, the end of the
// sign-in, or the endpoint's error word.
std::expected<std::string_view, Refusal> signed_body(Session& session, Signed& s) {
    if (!s.outcome) return std::unexpected(s.outcome.error());
    // Tested before the general status check, because an answer that ends the sign-in would
    // otherwise be reported as an ordinary plan refusal.
    if (auto ended = session.refused(s.locked.state, s.outcome->status)) return std::unexpected(*ended);
    if (s.outcome->status != 200) return std::unexpected(plan_refusal(s.outcome->body.expose()));
    return s.outcome->body.expose();
}

}  // namespace

// With the session at generation 4, a plan kept under 3 is removed. Both public methods call this
// before using the list, so a lookup cannot return a plan from an earlier sign-in.
void Plans::prune(std::uint64_t generation) {
    std::erase_if(kept_, [&](const Kept& k) { return k.generation != generation; });
}

std::expected<content::PlanView, Refusal> Plans::load(Session& session, const keys::TrustedKeys& keys,
                                                      const paths::PathPolicy& policy, std::string_view flavor,
                                                      verify::Channel channel) {
    // The flavor goes into the path unescaped; signed_get refuses any flavor that is not among the
    // account's keys before sending.
    std::string path = "/v1/plan/";
    path += flavor;
    path += "?channel=";
    path += verify::name(channel);
    VESKARN_TRY(answer, signed_get(session, flavor, channel, std::move(path)));
    const State& state = answer->locked.state;
    prune(state.generation);
    // Done before the answer is judged, so a failed reload leaves no older plan behind. Together
    // with the single push_back below, this keeps at most one plan per pair.
    std::erase_if(kept_, [&](const Kept& k) { return k.plan.flavor == flavor && k.plan.channel == channel; });

    VESKARN_TRY(body, signed_body(session, *answer));
    const std::int64_t now = answer->now;
    const auto& date = answer->outcome->date;
    auto plan = verify::verify_plan(keys, *body, verify::PlanRequest{flavor, channel, answer->nonce->expose()}, now);
    if (!plan) return std::unexpected(verification_refusal(plan.error(), date, now));
    // The view is built before the plan is kept: a plan that cannot be shown is not stored, and
    // its error becomes a refusal in the same way as a failed signature.
    auto view = content::plan_view(*plan, policy);
    if (!view) return std::unexpected(verification_refusal(view.error(), date, now));
    kept_.push_back(Kept{state.generation, std::move(*plan)});
    return std::move(*view);
}

// Returns a copy because the list may change as soon as the lock is released on return. Empty
// means that no plan for the pair was accepted in this sign-in, or that a later load dropped it.
std::optional<verify::VerifiedPlan> Plans::verified(Session& session, std::string_view flavor,
                                                    verify::Channel channel) {
    auto locked = session.lock();
    prune(locked.state.generation);
    for (const Kept& k : kept_)
        if (k.plan.flavor == flavor && k.plan.channel == channel) return k.plan;
    return std::nullopt;
}

// Shares the request and refusal steps with Plans::load, but passes no flavor, so only the channel
// is tested against the account.
std::expected<verify::VerifiedAddons, Refusal> addons_load(Session& session, const keys::TrustedKeys& keys,
                                                           verify::Channel channel) {
    std::string path = "/v1/addons?channel=";
    path += verify::name(channel);
    VESKARN_TRY(answer, signed_get(session, std::nullopt, channel, std::move(path)));
    VESKARN_TRY(body, signed_body(session, *answer));
    const std::int64_t now = answer->now;
    auto list = verify::verify_addons(keys, *body, channel, answer->nonce->expose(), now);
    if (!list) return std::unexpected(verification_refusal(list.error(), answer->outcome->date, now));
    return std::move(*list);
}

}  // namespace veskarn_core::session
