#pragma once

// The release plan view: the strictly checked reading of a verified release document (flavour
// name, release date and notes, variants, add-ons in install order, profiles with who applies
// each, layouts). A document that fails any check is refused as a whole.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "paths.hpp"
#include "sources.hpp"
#include "verify.hpp"

namespace veskarn_core::content {

struct VariantView {
    std::string id;
    std::string label;
    friend bool operator==(const VariantView&, const VariantView&) = default;
};

struct AddonView {
    std::string id;
    std::string name;
    std::vector<std::string> dependencies;  // add-on ids, document order
    std::optional<std::string> summary;
    sources::Source source;  // the derived source at the same position in the document
    bool required = false;
    friend bool operator==(const AddonView&, const AddonView&) = default;
};

struct ProfileView {
    std::string addon;
    std::string profile;  // the profile's name in the add-on; may be empty
    std::string method;
    std::string instructions;
    std::optional<std::string> variant;
    std::string performer;  // "person", "companion", "app", or "update_needed" for an unknown method
    std::int64_t version = 0;
    friend bool operator==(const ProfileView&, const ProfileView&) = default;
};

struct LayoutView {
    std::string variant;
    std::string instructions;
    std::int64_t version = 0;
    friend bool operator==(const LayoutView&, const LayoutView&) = default;
};

struct PlanView {
    std::string flavor;
    std::string flavor_name;
    std::string published_at;  // as the document wrote it
    std::vector<VariantView> variants;
    std::vector<AddonView> addons;  // in install order
    std::vector<ProfileView> profiles;
    std::vector<LayoutView> layouts;
    std::string release_key_id;
    std::optional<std::string> notes;
    std::int64_t release = 0;
    std::int64_t attestation_expiry = 0;  // ms since 1970
    verify::Channel channel = verify::Channel::Stable;
    friend bool operator==(const PlanView&, const PlanView&) = default;
};

// The largest profile or layout file a release may name.
inline constexpr std::int64_t kMaxFileSize = 10'485'760;

// The view of a verified plan's release document, or kind 34 naming the first malformed item.
// Reads only.
std::expected<PlanView, verify::VerifyError> plan_view(const verify::VerifiedPlan& plan, const paths::PathPolicy& policy);

// Who applies a profile made with `method`: a performer name, nothing for a method this program
// does not know, or the failure text. `settings` is null when the strategy has none.
std::expected<std::optional<std::string_view>, std::string_view> performer(std::string_view method,
                                                                           const json::Value& settings,
                                                                           const paths::PathPolicy& policy);

// The member's text when `value` is an object and the member a string.
std::optional<std::string> text(const json::Value& value, std::string_view name);

// The release's "notes": a string, or nothing for null or absent; any other type is refused.
std::expected<std::optional<std::string>, verify::VerifyError> optional_text(const json::Value& release);

// An object with an integer "size" from 0 to 10 MiB, a lower-case hex "sha256" and a non-empty
// "contentType".
bool file_ok(const json::Value& value);

}  // namespace veskarn_core::content
