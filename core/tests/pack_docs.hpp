#pragma once

// Pack documents for the pack tests: the format fixtures, and editing a document as a JSON
// value before writing it back canonically with the id its content gives.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hash.hpp"
#include "json.hpp"
#include "support/temp_dir.hpp"

namespace pack_docs {

namespace json = veskarn_core::json;

// The text of a format fixture (v02.json to v13.json).
inline std::string fixture(std::string_view name) {
    return veskarn_test::read_file(veskarn_test::fixtures_dir() / "pack" / name);
}

// The names of every format fixture.
inline std::vector<std::string> fixture_names() {
    std::vector<std::string> out;
    for (int v = 2; v <= 13; ++v) out.push_back((v < 10 ? "v0" : "v") + std::to_string(v) + ".json");
    return out;
}

// The canonical text of a document value with its "id" set to its content id, computed here
// from the text alone.
inline std::string with_fresh_id(json::Value doc) {
    auto& members = *doc.as_object();
    std::erase_if(members, [](const json::Member& m) { return m.name == "id"; });
    std::string id = veskarn_core::hash::sha256_hex(json::canonical(doc)).substr(0, 16);
    members.push_back({"id", json::Value(id)});
    return json::canonical(doc);
}

inline json::Value parsed(const std::string& text) {
    auto v = json::parse_with(text, json::kMaxBytes, json::kMaxDepth);
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : json::Value();
}

inline json::Value& at(json::Value& v, std::string_view name) { return *v.get(name); }
inline json::Value& nth(json::Value& v, std::size_t i) { return (*v.as_array())[i]; }
inline void set(json::Value& obj, std::string name, json::Value value) {
    if (json::Value* existing = obj.get(name)) {
        *existing = std::move(value);
    } else {
        obj.as_object()->push_back({std::move(name), std::move(value)});
    }
}
inline void drop(json::Value& obj, std::string_view name) {
    std::erase_if(*obj.as_object(), [&](const json::Member& m) { return m.name == name; });
}
inline json::Value object(std::vector<json::Member> members) { return json::Value(json::Object(std::move(members))); }
inline json::Value array(std::vector<json::Value> values) { return json::Value(json::Array(std::move(values))); }
inline json::Value& addon_at(json::Value& doc, std::size_t i) { return nth(at(doc, "addons"), i); }

}  // namespace pack_docs
