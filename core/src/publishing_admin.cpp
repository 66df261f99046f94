/*
 * Sends the creator's requests to the catalog's admin endpoints through the caller's session and
 * turns the answers into typed values or refusals. The reading calls share read, which accepts
 * status 200 alone and parses the body; the changing calls check the status themselves, because
 * their error bodies choose the refusal. No state is kept here between calls.
 */
#include "pack.hpp"
#include "publishing.hpp"
#include "session.hpp"
#include "try.hpp"

namespace veskarn_core::publishing {

namespace {

using session::refusal;

}  // namespace

std::expected<json::Value, Refusal> read(session::Session& session, std::string_view path, std::uint64_t limit) {
    VESKARN_TRY(answer, session.catalog_get(path, limit));
    // The error body is not looked at here, so a 403 and a 500 end in the same refusal.
    if (answer->status != 200) return std::unexpected(refusal("catalog_unreachable"));
    return answer_json(answer->body.expose());
}

std::expected<std::int64_t, Refusal> publish(session::Session& session, std::string_view flavour,
                                             const pack::Pack& pack, std::int64_t number) {
    std::string path = "/v1/admin/publish/";
    path += flavour;
    path += "/pack";
    VESKARN_TRY(answer, session.catalog_json(net::kind_json_post, path, publish_body(number, pack.json_value(true)),
                                       kSmallAnswer));
    // Success is 201 here, not 200; any other status has its body matched against the catalog's
    // known words.
    if (answer->status != 201) return std::unexpected(refused(answer->body.expose()));
    VESKARN_TRY(value, answer_json(answer->body.expose()));
    const json::Value* assigned = value->get("number");
    const auto n = assigned != nullptr ? assigned->as_safe_integer() : std::nullopt;
    // The catalog has already answered 201 by now, so this refusal does not mean that nothing was
    // published.
    if (!n) return std::unexpected(refusal("catalog_unexpected"));
    return *n;
}

std::expected<void, Refusal> move_channel(session::Session& session, std::string_view flavour,
                                          verify::Channel channel, std::int64_t number) {
    std::string path = "/v1/admin/channels/";
    path += flavour;
    path += "/";
    path += verify::name(channel);
    // Number 42 gives {"release":42}; digits need no JSON escaping, so joining text is enough.
    VESKARN_TRY(answer, session.catalog_json(net::kind_json_put, path, "{\"release\":" + std::to_string(number) + "}",
                                       kSmallAnswer));
    if (answer->status != 200) return std::unexpected(refused(answer->body.expose()));
    return {};
}

std::expected<AppLines, Refusal> promote_app(session::Session& session) {
    VESKARN_TRY(answer, session.catalog_json(net::kind_json_post, "/v1/admin/app/promote", "{}", kSmallAnswer));
    // Promotion has its own table of error words, so refused() would not do here.
    if (answer->status != 200) return std::unexpected(promote_refused(answer->body.expose()));
    VESKARN_TRY(value, answer_json(answer->body.expose()));
    return parse_app_lines(*value);
}

std::expected<AppLines, Refusal> app_lines(session::Session& session) {
    VESKARN_TRY(value, read(session, "/v1/admin/app", kSmallAnswer));
    return parse_app_lines(*value);
}

std::expected<json::Value, Refusal> release_list(session::Session& session, std::string_view flavour) {
    std::string path = "/v1/admin/releases/";
    path += flavour;
    // The shape of the rows is not checked yet: the same value can go into the cache and through
    // parse_releases.
    return read(session, path, kReleaseListAnswer);
}

std::expected<Signed, Refusal> signed_release(session::Session& session, std::string_view flavour,
                                              std::int64_t number) {
    std::string path = "/v1/admin/releases/";
    path += flavour;
    path += "/";
    path += std::to_string(number);
    VESKARN_TRY(value, read(session, path, kSignedReleaseAnswer));
    const json::Value* manifest = value->get("manifest");
    const json::Value* key_id = value->get("keyId");
    const json::Value* signature = value->get("signature");
    // All three members must be strings before any as_str() below is dereferenced.
    if (manifest == nullptr || !manifest->is_string() || key_id == nullptr || !key_id->is_string() ||
        signature == nullptr || !signature->is_string())
        return std::unexpected(refusal("catalog_unexpected"));
    return Signed{std::string(*manifest->as_str()), std::string(*key_id->as_str()),
                  std::string(*signature->as_str())};
}

}  // namespace veskarn_core::publishing
