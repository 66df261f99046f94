/*
 * Decides the content type of a path and assembles the content policy of the main page and of the
 * isolation frame. Both policy builders start from a base string and pass it through with_hashes,
 * which sorts the page's hash sources by kind and hands them to extend_policy. The main page then
 * gains the frame's origin under frame-src, while the frame's policy ends by naming who may frame
 * it.
 */
#include "serving.hpp"

namespace veskarn_ui::serving {

namespace {
std::string with_hashes(std::string policy, const assets::Table& table, std::string_view page) {
    std::vector<std::string> scripts, styles;
    for (const auto& [kind, source] : table.hashes_for(page))
        (kind == assets::HashKind::script ? scripts : styles).emplace_back(source);
    policy = extend_policy(std::move(policy), "script-src", scripts);
    return extend_policy(std::move(policy), "style-src", styles);
}
}  // namespace

std::string content_type(std::string_view path) {
    struct Type {
        std::string_view extension, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},   {".svg", "image/svg+xml"},  {".ttf", "font/ttf"},        {".woff2", "font/woff2"},
        {".json", "application/json"}, {".webp", "image/webp"},
    };
    for (const auto& t : types)
        if (path.ends_with(t.extension)) return std::string(t.type);
    return "application/octet-stream";
}

std::string extend_policy(std::string policy, std::string_view directive, const std::vector<std::string>& sources) {
    if (sources.empty()) return policy;
    std::string extra;
    for (const auto& s : sources) extra += " " + s;
    std::string key = std::string(directive) + " ";
    // The name is matched with its trailing space, at the very start or after "; ", so script-src
    // does not match script-src-elem.
    std::size_t at = policy.starts_with(key) ? 0 : policy.find("; " + key);
    if (at == std::string::npos) return policy + "; " + std::string(directive) + extra;
    // Steps over the "; " so that the search for the closing semicolon does not stop at the
    // separator in front of the directive.
    if (at != 0) at += 2;
    std::size_t end = policy.find(';', at);
    policy.insert(end == std::string::npos ? policy.size() : end, extra);
    return policy;
}

std::string main_page_policy(std::string_view configured, const assets::Table& table, std::string_view page,
                             std::string_view frame_origin) {
    std::string policy = with_hashes(std::string(configured), table, page);
    return extend_policy(std::move(policy), "frame-src", {std::string(frame_origin)});
}

std::string frame_policy(const assets::Table& table, std::string_view page, std::string_view nonce,
                         std::string_view main_origin) {
    // CSP ignores 'none' beside other sources, so style hashes appended after it still take
    // effect.
    std::string policy = "default-src 'none'; script-src 'nonce-" + std::string(nonce) + "'; style-src 'none'";
    policy = with_hashes(std::move(policy), table, page);
    return policy + "; frame-ancestors " + std::string(main_origin);
}

}  // namespace veskarn_ui::serving
