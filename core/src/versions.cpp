#include "versions.hpp"

#include <limits>

namespace veskarn_core::versions {

namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Decodes the well-formed UTF-8 character starting at `at`; gives its length, 0 when the
// bytes there are not one.
std::size_t decode(std::string_view s, std::size_t at, char32_t& out) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(at);
    if (c < 0x80) { out = c; return 1; }
    std::size_t len;
    char32_t cp;
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; }
    else return 0;
    if (s.size() - at < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(at + k) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (b(at + k) & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    out = cp;
    return len;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        const std::size_t len = decode(s, start, cp);
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    s.remove_prefix(start);
    // From the end: step back over continuation bytes to the start of the last character.
    while (!s.empty()) {
        std::size_t at = s.size() - 1;
        while (at > 0 && s.size() - at < 4 && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80) --at;
        char32_t cp;
        const std::size_t len = decode(s, at, cp);
        if (len == 0 || at + len != s.size() || !is_white_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

struct Run {
    std::size_t length;                  // digits at the start
    std::optional<std::uint64_t> value;  // none when empty or too large
};

Run digit_run(std::string_view s) {
    Run run{0, std::uint64_t{0}};
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (run.length < s.size() && s[run.length] >= '0' && s[run.length] <= '9') {
        const auto d = static_cast<std::uint64_t>(s[run.length] - '0');
        if (run.value && *run.value > (kMax - d) / 10) run.value.reset();
        if (run.value) run.value = *run.value * 10 + d;
        ++run.length;
    }
    if (run.length == 0) run.value.reset();
    return run;
}

}  // namespace

std::optional<Leading> leading(std::string_view text) {
    std::string_view s = trim_white_space(text);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    const std::size_t dot = s.find('.');
    const std::string_view major_part = s.substr(0, dot);
    const Run major = digit_run(major_part);
    if (!major.value) return std::nullopt;
    Leading result{*major.value, std::nullopt};
    if (dot != std::string_view::npos && major.length == major_part.size()) {
        std::string_view piece = s.substr(dot + 1);
        piece = piece.substr(0, piece.find('.'));
        result.minor = digit_run(piece).value;
    }
    return result;
}

std::optional<std::string> warning(std::string_view name, std::string_view have, std::string_view made,
                                   std::optional<std::string_view> place) {
    const auto h = leading(have);
    const auto m = leading(made);
    if (!h || !m) return std::nullopt;
    std::string out;
    if (h->major > m->major) {
        out.append("Made with ").append(name).append(" ").append(made).append(", you have ").append(have).append(
            ": it may not import as made.");
        return out;
    }
    const bool older = h->major < m->major || (h->major == m->major && h->minor && m->minor && *h->minor < *m->minor);
    if (!older) return std::nullopt;
    out.append(name).append(" ").append(have).append(" is older than the setup (made with ").append(made);
    if (place) out.append("). Update it in ").append(*place).append(" first.");
    else out.append("). Update it first.");
    return out;
}

}  // namespace veskarn_core::versions
