#pragma once

// Loading what the catalog says a game should install: the signed plan of a flavor and
// channel and the signed add-on list of a channel, each fetched with a fresh nonce and
// verified whole (the attestation, the signed document, and that both agree with each other
// and with the request) before anything in it is used.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "content.hpp"
#include "json.hpp"
#include "keys.hpp"
#include "paths.hpp"
#include "refusal.hpp"
#include "session.hpp"
#include "sources.hpp"
#include "verify.hpp"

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
