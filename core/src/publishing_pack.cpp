/*
 * Turns a fetched signed release into a pack. Verification runs first over the manifest text, and
 * what follows reads the document it returns, not the raw manifest.
 */
#include "pack.hpp"
#include "publishing.hpp"

namespace veskarn_core::publishing {

namespace {

using session::refusal;

constexpr std::string_view kReleasePurpose = "veskarn-ui/release/v1";

}  // namespace

std::expected<std::optional<pack::Pack>, Refusal> verified_pack(const keys::TrustedKeys& keys, const Signed& release) {
    auto document = verify::verify_snapshot(keys, release.manifest, release.key_id, release.signature, kReleasePurpose);
    if (!document) {
        switch (document.error().kind) {
            case 0: return std::unexpected(refusal("not_available"));
            case 19: return std::unexpected(refusal("release_not_installable"));
            case 26: return std::unexpected(refusal("update_needed"));
            default: return std::unexpected(refusal("verification_failed"));
        }
    }
    // A verified document without a pack is a success holding an empty optional, so a caller must
    // test both the expected and the optional inside it.
    if (document->get("pack") == nullptr) return std::optional<pack::Pack>();
    auto pack = pack::Pack::from_release(*document);
    if (!pack) return std::unexpected(refusal("verification_failed"));
    return std::optional<pack::Pack>(std::move(*pack));
}

}  // namespace veskarn_core::publishing
