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

#include "json.hpp"
#include "keys.hpp"
#include "refusal.hpp"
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

}  // namespace veskarn_core::session
