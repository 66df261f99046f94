// Parse and canonical-write speed of our JSON module on a catalog-sized document, beside
// RapidJSON's DOM parse and writer (the baseline) and nlohmann::json's parse and dump of the same
// text.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "json.hpp"

namespace json = veskarn_core::json;

namespace {

// A catalog answer of about 2 MiB (below the usual parse limit): add-ons with names,
// versions, sizes, hashes, folders, files and dependencies; members in no particular order.
std::string make_catalog() {
    // The fixed seed gives the same sequence of numbers on each run, so timings from different
    // runs compare like with like. An extra draw anywhere shifts all the values after it.
    std::mt19937_64 rng(42);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    auto hex = [&](std::size_t n) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += kHex[pick(16)];
        return s;
    };
    // Exactly 20 words, matching the pick(20) calls that index this array. The last two put
    // multi-byte UTF-8 into names, slugs, folders and paths, so the parsers meet non-ASCII text.
    const char* words[] = {"Bar", "Frame", "Unit", "Cooldown", "Aura", "Raid", "Map", "Quest", "Bag", "Chat",
                           "Tooltip", "Nameplate", "Damage", "Meter", "Plater", "Details", "Boss", "Mod", "Élan", "Ülke"};
    auto name = [&] {
        std::string s;
        // One to three words joined without a separator, such as RaidMapQuest.
        for (int i = 0, n = 1 + static_cast<int>(pick(3)); i < n; ++i) s += words[pick(20)];
        return s;
    };

    const std::size_t target = 2'000'000;
    std::string doc = "{\"generated\":\"2026-12-16T04:00:00Z\",\"flavor\":{\"id\":\"retail\",\"name\":\"Retail\"},"
                      "\"channel\":\"stable\",\"schema\":13,\"addons\":[";
    // The size is tested before an entry is added, so the 4,000 bytes kept back leave room for the
    // last entry and the closing brackets.
    for (std::uint64_t id = 1; doc.size() < target - 4'000; ++id) {
        if (id > 1) doc += ',';
        const std::string n = name();
        // Names can repeat, but the id at the end keeps slugs distinct. The rating is cut to three
        // characters: a draw of 37 gives 3.7, printed as 3.700000 and stored as 3.7. Popularity
        // keeps six decimals, so a draw of 1,000 gives 1.003009 and makes number parsing do real
        // work.
        doc += "{\"project\":" + std::to_string(100'000 + id * 37) + ",\"name\":\"" + n + "\",\"slug\":\"" + n +
               "-" + std::to_string(id) + "\",\"version\":\"" + std::to_string(pick(12)) + "." +
               std::to_string(pick(40)) + "." + std::to_string(pick(9)) + "\",\"file\":" +
               std::to_string(5'000'000 + pick(1'000'000)) + ",\"size\":" + std::to_string(pick(9'000'000)) +
               ",\"sha256\":\"" + hex(64) + "\",\"rating\":" + std::to_string(pick(50) / 10.0).substr(0, 3) +
               ",\"popularity\":" + std::to_string(static_cast<double>(pick(1'000'000)) / 997.0) +
               ",\"installOrder\":" + std::to_string(id) + ",\"required\":" + (pick(2) ? "true" : "false") +
               ",\"homepage\":null,\"folders\":[";
        // The first folder carries the add-on's own name; further ones add an underscore and a
        // random word.
        for (int f = 0, nf = 1 + static_cast<int>(pick(4)); f < nf; ++f) {
            if (f) doc += ',';
            doc += "\"" + n + (f ? "_" + std::string(words[pick(20)]) : std::string()) + "\"";
        }
        doc += "],\"gameVersions\":[110002,110005,110007],\"files\":[";
        for (int f = 0, nf = 1 + static_cast<int>(pick(3)); f < nf; ++f) {
            if (f) doc += ',';
            // The modified value has thirteen digits, more than 32 bits can hold, so the parsers
            // must handle wide integers.
            doc += "{\"path\":\"" + n + "/" + words[pick(20)] + ".lua\",\"size\":" + std::to_string(pick(400'000)) +
                   ",\"sha256\":\"" + hex(64) + "\",\"modified\":" + std::to_string(1'700'000'000'000ULL + pick(1'000'000'000)) +
                   "}";
        }
        doc += "],\"dependencies\":[";
        // Zero to two dependencies, so some entries carry an empty array.
        for (int d = 0, nd = static_cast<int>(pick(3)); d < nd; ++d) {
            if (d) doc += ',';
            doc += "{\"project\":" + std::to_string(100'000 + pick(5000)) + ",\"kind\":\"" +
                   (pick(2) ? "required" : "optional") + "\"}";
        }
        // The doubled backslashes leave JSON escapes in the text, so a parser has to decode this
        // string rather than copy it as it stands.
        doc += "],\"notes\":\"Line one\\nLine \\\"two\\\" \\u00e9\"}";
    }
    doc += "]}";
    return doc;
}

const std::string& catalog() {
    // Built and checked once, on first use, then shared by the six benchmarks so that they work on
    // identical bytes. The abort matters because OurCanonicalWrite dereferences its parse result
    // without a test.
    static const std::string doc = [] {
        std::string d = make_catalog();
        if (auto parsed = json::parse(d); !parsed) {
            std::fprintf(stderr, "the generated catalog does not parse: %s\n", parsed.error().display().c_str());
            std::abort();
        }
        return d;
    }();
    return doc;
}

void OurParse(benchmark::State& state) {
    const std::string& doc = catalog();
    for (auto _ : state) {
        // The result dies at the end of the pass, so the time covers freeing the tree as well as
        // building it.
        auto v = json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void OurCanonicalWrite(benchmark::State& state) {
    // Parsed ahead of the loop, where the benchmark's clock is not yet running, so writing alone
    // is measured.
    const json::Value value = *json::parse(catalog());
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = json::canonical(value);
        // Throughput is counted in bytes written, which need not equal the length of the source
        // text.
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void NlohmannParse(benchmark::State& state) {
    const std::string& doc = catalog();
    for (auto _ : state) {
        // This call throws on bad input, so there is no result to test.
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void NlohmannDump(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(catalog());
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = value.dump();
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Full-precision numbers and UTF-8 validation, as our parser does.
constexpr unsigned kRapidFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

void RapidJsonParse(benchmark::State& state) {
    const std::string& doc = catalog();
    for (auto _ : state) {
        // A new document per pass, so that its allocator's work is timed, as the other two
        // parsers' allocations are.
        rapidjson::Document d;
        d.Parse<kRapidFlags>(doc.data(), doc.size());
        if (d.HasParseError()) state.SkipWithError("RapidJSON refused the document");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void RapidJsonWrite(benchmark::State& state) {
    rapidjson::Document d;
    d.Parse<kRapidFlags>(catalog().data(), catalog().size());
    std::size_t size = 0;
    for (auto _ : state) {
        // A fresh buffer makes its growth part of the cost, as it is for a writer that returns a
        // new string.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        // The copy ends the pass with an owned string, the same product the other two writers
        // deliver.
        std::string text(buffer.GetString(), buffer.GetSize());
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

// Registration order is running order: the three parsers are reported together, then the three
// writers.
BENCHMARK(OurParse)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(OurCanonicalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
