// Reading speed of the SavedVariables reader on files shaped like the game's own output.
#include "savedvars.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace sv = veskarn_core::savedvars;

namespace {

constexpr std::size_t kTarget = 8 * 1024 * 1024 - 4096;  // just under the reader's limit

void tabs(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

// A creator capture as the game writes it: tab indentation, ["key"] = value, trailing
// commas; profiles carry long exported strings, cooldown setups and macros add many small
// entries, and a few big lists of numbers stand in for other add-ons' data.
std::string capture_file(bool string_heavy) {
    std::mt19937_64 rng(42);
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/()";
    // Makes n random characters plus escapes. The escapes are written as a backslash and a letter
    // or quote, not as a raw newline or quote, so the string stays on one line and the reader has
    // to decode it. For n = 18,000 expect about 36 newline escapes and 20 quotes.
    auto import_text = [&](std::size_t n) {
        std::string s;
        s.reserve(n + 16);
        for (std::size_t i = 0; i < n; ++i) {
            s.push_back(letters[rng() % letters.size()]);
            if (rng() % 500 == 0) s += "\\n";
            if (rng() % 900 == 0) s += "\\\"";
        }
        return s;
    };
    std::string out = "\nVeskarnCreatorDB = {\n\t[\"capture\"] = {\n\t\t[\"version\"] = 6,\n";
    // The hex escapes spell é in UTF-8. The second one ends where it should because the r after it
    // is not a hex digit.
    out += "\t\t[\"character\"] = \"Th\xc3\xa9rasha\",\n\t\t[\"realm\"] = \"Argent Dawn\",\n";
    out += "\t\t[\"at\"] = 1769850300,\n\t\t[\"addons\"] = {\n";
    for (int i = 0; i < 150; ++i) out += "\t\t\t[\"Addon_" + std::to_string(i) + "\"] = true,\n";
    out += "\t\t},\n\t\t[\"profiles\"] = {\n";
    int profile = 0;
    // The shares are marks on the total file size, not sizes of sections. With string_heavy,
    // profiles fill the file to 3/4 and cooldowns to 7/8; without it the marks are 1/4 and 5/8,
    // which leaves more room for small entries.
    const std::size_t profile_share = string_heavy ? kTarget * 3 / 4 : kTarget / 4;
    while (out.size() < profile_share) {
        // The counter moves on here, so later uses see the next number: Addon_0 holds version
        // 11.0.1. The setup counter below works the same way.
        out += "\t\t\t[\"Addon_" + std::to_string(profile++) + "\"] = {\n";
        for (const char* res : {"1080p", "1440p", "4k"}) {
            out += "\t\t\t\t[\"" + std::string(res) + "\"] = {\n";
            out += "\t\t\t\t\t[\"name\"] = \"Main " + std::string(res) + "\",\n";
            out += "\t\t\t\t\t[\"addonVersion\"] = \"11.0." + std::to_string(profile) + "\",\n";
            out += "\t\t\t\t\t[\"import\"] = \"" + import_text(2000 + rng() % 30000) + "\",\n";
            out += "\t\t\t\t},\n";
        }
        out += "\t\t\t},\n";
    }
    out += "\t\t},\n\t\t[\"cooldowns\"] = {\n";
    int setup = 0;
    const std::size_t cooldown_share = string_heavy ? kTarget * 7 / 8 : kTarget * 5 / 8;
    while (out.size() < cooldown_share) {
        out += "\t\t\t[\"s-" + std::to_string(setup++) + "\"] = {\n";
        out += "\t\t\t\t[\"import\"] = \"" + import_text(200 + rng() % 400) + "\",\n";
        out += "\t\t\t\t[\"at\"] = " + std::to_string(1769850300 + setup) + ",\n";
        out += "\t\t\t\t[\"class\"] = \"PRIEST\",\n\t\t\t\t[\"spec\"] = 257,\n";
        out += "\t\t\t\t[\"name\"] = \"Holy " + std::to_string(setup) + "\",\n";
        out += "\t\t\t\t[\"tree\"] = 2,\n\t\t\t},\n";
    }
    out += "\t\t},\n\t\t[\"macros\"] = {\n";
    while (out.size() < kTarget * 15 / 16 - 1024 * 64) {
        // Macros have no key of their own, so the reader meets positional entries here beside the
        // keyed ones above.
        out += "\t\t\t{\n\t\t\t\t[\"scope\"] = \"account\",\n\t\t\t\t[\"key\"] = \"m" + std::to_string(rng() % 100000) +
               "\",\n\t\t\t\t[\"name\"] = \"Macro\",\n\t\t\t\t[\"body\"] = \"#showtooltip\\n/cast [@mouseover] Flash Heal\","
               "\n\t\t\t\t[\"icon\"] = 134400,\n\t\t\t\t[\"preview\"] = 1,\n\t\t\t\t[\"enabled\"] = true,\n\t\t\t},\n";
    }
    // Closes the three open tables and starts a second top-level assignment.
    out += "\t\t},\n\t},\n}\nOtherAddonDB = {\n\t[\"history\"] = {\n";
    // The size is tested once per row of eight numbers, so the file passes kTarget by far less
    // than the 4,096 bytes held back from 8 MiB.
    while (out.size() < kTarget) {
        tabs(out, 2);
        out += "{\n";
        for (int i = 0; i < 8; ++i) {
            tabs(out, 3);
            // Ranges from -1000 to 999.999; a draw of 1,234,567 becomes 234.567, printed as
            // 234.567000.
            const double v = static_cast<double>(rng() % 2000000) / 1000.0 - 1000.0;
            out += std::to_string(v) + ",\n";
        }
        tabs(out, 2);
        out += "},\n";
    }
    out += "\t},\n}\n";
    return out;
}

void run(benchmark::State& state, const std::string& text) {
    // An untimed trial parse, so that a rejected file is reported as an error instead of being
    // timed as a very quick parse.
    if (!sv::parse(text)) {
        state.SkipWithError("the generated file does not parse");
        return;
    }
    for (auto _ : state) {
        auto r = sv::parse(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}

void BM_Capture8MiB_Strings(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles on an
    // iteration count, and the file needs building just once.
    static const std::string text = capture_file(true);
    run(state, text);
}

void BM_Capture8MiB_ManyEntries(benchmark::State& state) {
    static const std::string text = capture_file(false);
    run(state, text);
}

}  // namespace

BENCHMARK(BM_Capture8MiB_Strings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture8MiB_ManyEntries)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
