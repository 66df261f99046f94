/*
 * Reads free-form version texts leniently to build a warning sentence, and separately ranks
 * pre-release texts in a total order. For the warning, each text is reduced to a major and an
 * optional minor number, and one that cannot be read produces no sentence. The ranking never
 * converts identifiers to integers, so their length is not limited. Nothing here keeps state
 * between calls.
 */
#include "versions.hpp"

#include "text.hpp"

#include <algorithm>
#include <limits>

namespace veskarn_core::versions {

namespace {

struct Run {
    std::size_t length;                  // digits at the start
    std::optional<std::uint64_t> value;  // none when empty or too large
};

// The length keeps counting after the value has overflowed, so a caller can still tell whether a
// whole piece was digits.
Run digit_run(std::string_view s) {
    Run run{0, std::uint64_t{0}};
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (run.length < s.size() && s[run.length] >= '0' && s[run.length] <= '9') {
        const auto d = static_cast<std::uint64_t>(s[run.length] - '0');
        // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so far, a next
        // digit 5 still fits and a 6 drops the value for good.
        if (run.value && *run.value > (kMax - d) / 10) run.value.reset();
        if (run.value) run.value = *run.value * 10 + d;
        ++run.length;
    }
    if (run.length == 0) run.value.reset();
    return run;
}

}  // namespace

std::optional<Leading> leading(std::string_view text) {
    std::string_view s = text::trim(text);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    const std::size_t dot = s.find('.');
    const std::string_view major_part = s.substr(0, dot);
    const Run major = digit_run(major_part);
    if (!major.value) return std::nullopt;
    Leading result{*major.value, std::nullopt};
    // The minor number is read only when the major piece is digits throughout. The minor piece
    // itself may have a tail: "1.2b.3" gives (1, 2).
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
    // Minor numbers count only when both texts have one: "2" against "2.3" gives no warning. A
    // newer minor, such as 2.5 against 2.3, gives none either.
    const bool older = h->major < m->major || (h->major == m->major && h->minor && m->minor && *h->minor < *m->minor);
    if (!older) return std::nullopt;
    out.append(name).append(" ").append(have).append(" is older than the setup (made with ").append(made);
    if (place) out.append("). Update it in ").append(*place).append(" first.");
    else out.append("). Update it first.");
    return out;
}

namespace {

// An empty identifier, as in "a..b", is not numeric and so ranks above any number.
bool numeric(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int n) { return n < 0 ? -1 : n > 0 ? 1 : 0; }

// Two numeric identifiers by value, whatever their length: without leading zeros, the longer
// is the larger, and of equal length the byte order is the numeric one.
int compare_numbers(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        // One zero is always left, so "000" becomes "0" and equals it by value.
        return s;
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

}  // namespace

int compare_pre_release(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    // The texts differ here, so at most one of them is empty.
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    // The loop shortens a and b, but the final tie-break needs the full texts.
    const std::string_view whole_a = a, whole_b = b;
    for (;;) {
        const std::size_t da = a.find('.'), db = b.find('.');
        const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
        const bool na = numeric(ia), nb = numeric(ib);
        int c = 0;
        // By value "beta.2" ranks below "beta.11", where a byte comparison would put it above.
        if (na && nb) c = compare_numbers(ia, ib);
        else if (na != nb) c = na ? -1 : 1;
        else c = sign(ia.compare(ib));
        if (c != 0) return c;
        const bool more_a = da != std::string_view::npos, more_b = db != std::string_view::npos;
        if (!more_a || !more_b) {
            if (more_a != more_b) return more_a ? 1 : -1;
            // Equal by value but not by text ("01" and "1"): the byte order keeps the order total.
            return sign(whole_a.compare(whole_b));
        }
        // Both texts have a dot at this point, so the removal stays in range. A trailing dot
        // leaves an empty identifier for the next round.
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

}  // namespace veskarn_core::versions
