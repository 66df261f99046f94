// The data folder as the server reads it: a catalog.json it cannot serve faithfully is refused
// at start with the member named, never served in part.

#include <gtest/gtest.h>

#include <functional>

#include "json.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = veskarn_core::json;

json::Value demo() {
    return *json::parse(veskarn_test::read_file(std::filesystem::path(VESKARN_DEMO_DATA) / "catalog.json"));
}

json::Value& retail(json::Value& catalog) { return *catalog.get("flavors")->get("retail"); }

TEST(Store, ACatalogItCannotServeIsRefusedAtStart) {
    struct Case {
        std::string name;
        std::function<void(json::Value&)> change;
        std::string message;  // a part of the refusal
    };
    const std::vector<Case> cases = {
        {"a channel naming no release", [](json::Value& c) { *retail(c).get("channels")->get("beta") = 9; },
         "the beta channel of retail names no release"},
        {"two releases with one number",
         [](json::Value& c) { *(*retail(c).get("releases")->as_array())[1].get("number") = 1; },
         "two releases of retail share a number"},
        {"a release without a document",
         [](json::Value& c) { *(*retail(c).get("releases")->as_array())[0].get("document") = "x"; },
         "a release of retail needs a number, a date and a document"},
        {"an account without channels",
         [](json::Value& c) { *(*c.get("accounts")->as_array())[0].get("channels") = 5; }, "\"channels\""},
        {"a flavour key the catalog cannot name",
         [](json::Value& c) { c.get("flavors")->as_object()->front().name = "Retail"; }, "the flavour key Retail"},
        {"an add-on list of an unknown channel",
         [](json::Value& c) { c.get("addons")->as_object()->front().name = "nightly"; }, "the add-on list of nightly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskarn_test::TempDir dir;
        json::Value catalog = demo();
        c.change(catalog);
        veskarn_test::write_file(dir / "catalog.json", json::canonical(catalog));
        veskarn_catalog::Options options;
        options.data = dir.path();
        auto server = veskarn_catalog::Server::open(options, veskarn_catalog::SigningKeys::generate(
                                                                 veskarn_core::keys::Environment::Local));
        ASSERT_FALSE(server.has_value());
        EXPECT_NE(server.error().find(c.message), std::string::npos) << server.error();
    }

    veskarn_test::TempDir dir;
    veskarn_test::write_file(dir / "catalog.json", "[1,2]");
    veskarn_catalog::Options options;
    options.data = dir.path();
    auto server =
        veskarn_catalog::Server::open(options, veskarn_catalog::SigningKeys::generate(veskarn_core::keys::Environment::Local));
    ASSERT_FALSE(server.has_value());
    EXPECT_NE(server.error().find("not a JSON object"), std::string::npos) << server.error();
}

}  // namespace
