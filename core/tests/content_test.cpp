/*
 * Checks how content::plan_view turns a verified plan into the view of a release, and which item
 * it names when it refuses the document. The builders below produce JSON text in pieces, and Doc
 * joins them into a document that is accepted as it stands. A test typically swaps one piece and
 * sends the text through view_of, which parses it, wraps it in a hand-made plan and asks for the
 * view. A refusal names the first bad item, so whatever is checked earlier has to be good for a
 * later check to be reached.
 */
#include "content.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json.hpp"

namespace {

using veskarn_core::content::PlanView;
using veskarn_core::json::Member;
using veskarn_core::json::Object;
using veskarn_core::json::Value;
using veskarn_core::paths::RelPath;
using veskarn_core::sources::Listed;
using veskarn_core::sources::Reason;
using veskarn_core::sources::Source;
using veskarn_core::verify::VerifiedPlan;
using veskarn_core::verify::VerifyError;
namespace content = veskarn_core::content;

// File-name rules for the test: a name holding ":" is refused, as Windows refuses it.
class ColonPolicy : public veskarn_core::paths::PathPolicy {
public:
    std::string_view name() const override { return "test"; }
    // Gives the reason for a refusal, or nothing when the name passes. The strategy cases with
    // a:b.txt and a:b.lua rely on this answer.
    std::optional<std::string> check(const RelPath& path) const override {
        if (path.text().find(':') != std::string_view::npos) return "a colon";
        return std::nullopt;
    }
    // The key is the path itself, so two paths that differ in case alone get different keys.
    std::string same_file_key(std::string_view path) const override { return std::string(path); }
    // Refuses nothing, as the documents here name paths but put no files on disk.
    bool refuses_on_disk(const struct stat&) const override { return false; }
};

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. Broken text therefore reports itself and the test goes on with a default
// Value.
Value parse(std::string_view text) {
    auto v = veskarn_core::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Value());
}

// A digest in the accepted form: 64 characters of lower-case hex. FileObjects shows that 63
// characters, or the same letter in upper case, are refused.
const std::string kSha(64, 'b');

std::string file() { return R"({"size":10,"sha256":")" + kSha + R"(","contentType":"text/plain"})"; }

// The extra text is pasted in just before the closing brace, so it has to start with its own
// comma, as in ,"required":true. The same holds for profile and layout.
std::string addon(std::string_view id, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) + R"(","name":"Name )" + std::string(id) +
           R"(","sort":1,"dependsOn":[])" + std::string(extra) + "}";
}

// The strategy is raw JSON, not a quoted string, which lets a case pass an object, an array or
// anything else. The profile belongs to add-on "a", so the document's add-ons must include that
// id.
std::string profile(std::string_view strategy, std::string_view extra = "") {
    return R"({"addon":"a","strategy":)" + std::string(strategy) + R"(,"file":)" + file() +
           R"(,"profile":"Main","version":3,"instructions":"Do it")" + std::string(extra) + "}";
}

// The default names the variant "wide", which Doc offers. Passing an empty extra leaves the
// variant out, and that is a refusal for a layout.
std::string layout(std::string_view extra = R"(,"variant":"wide")") {
    return R"({"file":)" + file() + R"(,"version":1,"instructions":"Place it")" + std::string(extra) + "}";
}

// The pieces depend on one another: the profile needs add-on "a" and the layout needs variant
// "wide". A test that replaces variants or addons must keep those ids, or expect the refusal that
// follows.
struct Doc {
    std::string variants = R"([{"id":"wide","label":"Wide screen"},{"id":"tall","label":5}])";
    std::string addons = "[" + addon("a") + "]";
    std::string profiles = "[" + profile(R"({"method":"manual","performer":"person"})") + "]";
    std::string layouts = "[" + layout() + "]";
    std::string flavor = R"({"id":"retail","name":"Retail"})";
    std::string release = R"({"number":42,"publishedAt":"2026-01-31T09:05:00Z","notes":"New"})";

    // Joins the members as they are at the time of the call, so a change made afterwards needs a
    // new call.
    std::string text() const {
        return R"({"flavor":)" + flavor + R"(,"release":)" + release + R"(,"variants":)" + variants +
               R"(,"addons":)" + addons + R"(,"profiles":)" + profiles + R"(,"layouts":)" + layouts + "}";
    }
};

// Builds the plan by hand, with no signature involved. Flavor, release number, expiry, channel and
// key id are fixed here and do not come from the document, so a document whose release has no
// number still gives a view.
VerifiedPlan plan_of(const Value& document) {
    VerifiedPlan plan;
    plan.flavor = "retail";
    plan.release_key_id = "release-production-aabbccddeeff";
    plan.document = document;
    plan.release = 42;
    plan.valid_until = 1'769'850'600'000;
    plan.channel = veskarn_core::verify::Channel::Beta;
    // A document without an add-on array gets no sources, and the helper carries on so that
    // plan_view is the one to refuse it.
    if (const auto* addons = document.get("addons"); addons != nullptr && addons->as_array() != nullptr) {
        for (const Value& entry : *addons->as_array()) {
            // An entry without a string id still gets a source, under "?". This keeps one source
            // per entry in the document's order, even for the malformed entries.
            const auto id = entry.get("id") != nullptr ? entry.get("id")->as_str() : std::nullopt;
            plan.sources.push_back(Source{Listed{std::string(id.value_or("?")), std::nullopt, Reason::ManualAddon}});
        }
    }
    return plan;
}

std::expected<PlanView, VerifyError> view_of(const std::string& text) {
    static const ColonPolicy policy;
    // The plan is a temporary that ends with this statement, so the tests that read the view
    // afterwards rely on it holding its own data.
    return content::plan_view(plan_of(parse(text)), policy);
}

// Returns the refused item, or "(accepted)", which matches no expected item, so a document wrongly
// let through shows up plainly in the comparison. It also checks that the refusal has kind 34, the
// same for all documents tried here.
std::string refusal_of(const std::string& text) {
    auto view = view_of(text);
    if (view.has_value()) return "(accepted)";
    EXPECT_EQ(view.error().kind, 34) << text;
    return std::string(view.error().item);
}

TEST(PlanView, AGoodDocumentGivesItsView) {
    Doc doc;
    // Add-on "a" has the optional fields filled in properly. "lib" has them in forms that are
    // tolerated: a "required" that is text and no boolean reads as false, and a null summary reads
    // as none.
    doc.addons = R"([{"id":"a","name":"Name a","sort":1,"required":true,"summary":"Bars","dependsOn":[{"addon":"lib"}]},)" +
                 addon("lib", R"(,"required":"yes","summary":null)") + "]";
    // The two profiles cover a variant that is named and one that is null. For a profile null
    // means no particular variant, while a layout with null is refused.
    doc.profiles = "[" + profile(R"({"method":"manual","performer":"person"})", R"(,"variant":"tall")") + "," +
                   profile(R"({"method":"import_string","performer":"companion","settings":{"profileName":"P"}})",
                           R"(,"variant":null)") +
                   "]";
    auto view = view_of(doc.text());
    ASSERT_TRUE(view.has_value()) << view.error().item;
    EXPECT_EQ(view->flavor, "retail");
    EXPECT_EQ(view->flavor_name, "Retail");
    EXPECT_EQ(view->published_at, "2026-01-31T09:05:00Z");
    EXPECT_EQ(view->notes, "New");
    EXPECT_EQ(view->release, 42);
    EXPECT_EQ(view->attestation_expiry, 1'769'850'600'000);
    EXPECT_EQ(view->channel, veskarn_core::verify::Channel::Beta);
    EXPECT_EQ(view->release_key_id, "release-production-aabbccddeeff");
    ASSERT_EQ(view->variants.size(), 2u);
    EXPECT_EQ(view->variants[0].label, "Wide screen");
    EXPECT_EQ(view->variants[1].label, "tall");  // a label that is no string is the id
    ASSERT_EQ(view->addons.size(), 2u);
    EXPECT_EQ(view->addons[0].id, "a");
    EXPECT_TRUE(view->addons[0].required);
    EXPECT_EQ(view->addons[0].summary, "Bars");
    EXPECT_EQ(view->addons[0].dependencies, std::vector<std::string>{"lib"});
    EXPECT_EQ(view->addons[0].source.id(), "a");
    EXPECT_FALSE(view->addons[1].required);
    EXPECT_EQ(view->addons[1].summary, std::nullopt);
    ASSERT_EQ(view->profiles.size(), 2u);
    EXPECT_EQ(view->profiles[0].performer, "person");
    EXPECT_EQ(view->profiles[0].variant, "tall");
    EXPECT_EQ(view->profiles[0].profile, "Main");
    EXPECT_EQ(view->profiles[0].version, 3);
    EXPECT_EQ(view->profiles[1].performer, "companion");
    EXPECT_EQ(view->profiles[1].variant, std::nullopt);
    ASSERT_EQ(view->layouts.size(), 1u);
    EXPECT_EQ(view->layouts[0].variant, "wide");
}

// Add-ons with an install order come first, lowest number first, and the others follow by their
// sort value. The sort value does not lift an add-on above one that has an install order.
TEST(PlanView, AddOnsComeInInstallOrder) {
    Doc doc;
    // A null pointer leaves installOrder out altogether, while the text "null" writes a JSON null.
    // Both have to count as having no install order.
    auto entry = [](const char* id, const char* order, int sort) {
        return R"({"id":")" + std::string(id) + R"(","name":"n","sort":)" + std::to_string(sort) +
               (order != nullptr ? R"(,"installOrder":)" + std::string(order) : "") + R"(,"dependsOn":[]})";
    };
    // Traced: c has order 1, then b and f share order 2. Of those without an order, e has sort 1,
    // and a and d share sort 5. That gives c, b, f, e, a, d, with ties left as they stood in the
    // document.
    doc.addons = "[" + entry("a", nullptr, 5) + "," + entry("b", "2", 9) + "," + entry("c", "1", 9) + "," +
                 entry("d", nullptr, 5) + "," + entry("e", "null", 1) + "," + entry("f", "2", 9) + "]";
    // An empty list is a valid value here, unlike null, which is refused as "profiles".
    doc.profiles = "[]";
    auto view = view_of(doc.text());
    ASSERT_TRUE(view.has_value()) << view.error().item;
    std::string order;
    for (const auto& a : view->addons) order += a.id;
    EXPECT_EQ(order, "cbfead");
    // Every view keeps the source of its own entry, whatever the order.
    for (const auto& a : view->addons) EXPECT_EQ(a.source.id(), a.id);
}

// Each strategy is tried in a profile that is otherwise good, so the outcome depends on the
// method, its performer and its settings alone.
TEST(PlanView, ProfileStrategiesDecideWhoAppliesThem) {
    struct Case {
        std::string strategy;
        std::string expected;  // the performer, or the refusal's item
    };
    // One good form or more per method stands beside its near misses. A method that is not known,
    // such as "script", is no refusal: its performer becomes "update_needed" and its settings,
    // here the number 17, are not held against it. A method that is no string, or a strategy that
    // is no object, refuses the document.
    const Case cases[] = {
        {R"({"method":"manual","performer":"person","settings":{}})", "person"},
        {R"({"method":"manual","performer":"person","settings":[]})", "manual settings are malformed"},
        {R"({"method":"adapter","performer":"app","settings":{"performer":"app","name":"x","config":{}}})", "app"},
        {R"({"method":"adapter","performer":"companion","settings":{"performer":"companion","name":"x","config":{}}})",
         "companion"},
        {R"({"method":"adapter","performer":"person","settings":{"performer":"person","name":"x","config":{}}})",
         "an adapter names no adapter, performer and configuration"},
        {R"({"method":"adapter","performer":"app","settings":{"performer":"app","name":"","config":{}}})",
         "an adapter names no adapter, performer and configuration"},
        {R"({"method":"adapter","performer":"app","settings":{"performer":"app","name":"x","config":[]}})",
         "an adapter names no adapter, performer and configuration"},
        {R"({"method":"file_copy","performer":"app","settings":{"path":"WTF/Account/x.txt"}})", "app"},
        {R"({"method":"file_copy","performer":"app","settings":{}})", "a copy names no path"},
        {R"({"method":"file_copy","performer":"app"})", "a copy names no path"},
        {R"({"method":"file_copy","performer":"app","settings":{"path":"../escape.txt"}})",
         "a copy path leaves the game folder or is unsafe"},
        {R"({"method":"file_copy","performer":"app","settings":{"path":"/etc/passwd"}})",
         "a copy path leaves the game folder or is unsafe"},
        {R"({"method":"file_copy","performer":"app","settings":{"path":"a:b.txt"}})",
         "a copy path leaves the game folder or is unsafe"},
        {R"({"method":"import_string","performer":"companion","settings":{"profileName":""}})",
         "an import names no profile"},
        {R"({"method":"import_string","performer":"app","settings":{"profileName":"P"}})",
         "a profile names the wrong performer"},
        {R"({"method":"import_string","settings":{"profileName":"P"}})", "a profile names the wrong performer"},
        {R"({"method":"saved_variables","performer":"app","settings":{"file":"Bars.lua","scope":"character"}})", "app"},
        {R"({"method":"saved_variables","performer":"app","settings":{"file":"Bars.lua","scope":"account"}})", "app"},
        {R"({"method":"saved_variables","performer":"app","settings":{"scope":"account"}})",
         "a SavedVariables file is unnamed"},
        {R"({"method":"saved_variables","performer":"app","settings":{"file":"x/Bars.lua","scope":"account"}})",
         "a SavedVariables file is not a plain .lua name with its scope"},
        {R"({"method":"saved_variables","performer":"app","settings":{"file":"Bars.lua","scope":"realm"}})",
         "a SavedVariables file is not a plain .lua name with its scope"},
        {R"({"method":"saved_variables","performer":"app","settings":{"file":"Bars.txt","scope":"account"}})",
         "a SavedVariables file is not a plain .lua name with its scope"},
        {R"({"method":"saved_variables","performer":"app","settings":{"file":"a:b.lua","scope":"account"}})",
         "a SavedVariables file is not a plain .lua name with its scope"},
        {R"({"method":"script","settings":17})", "update_needed"},
        {R"({"method":"manual"})", "a profile names the wrong performer"},
        {R"({"method":5})", "a profile's method"},
        {R"([])", "a profile's strategy"},
    };
    for (const Case& c : cases) {
        Doc doc;
        doc.profiles = "[" + profile(c.strategy) + "]";
        auto view = view_of(doc.text());
        // The expected text serves both outcomes. Performers and refusal messages never coincide
        // in the table, so a case that ends in the wrong branch fails the comparison there.
        if (view.has_value()) {
            ASSERT_EQ(view->profiles.size(), 1u);
            EXPECT_EQ(view->profiles[0].performer, c.expected) << c.strategy;
        } else {
            EXPECT_EQ(view.error().kind, 34);
            EXPECT_EQ(view.error().item, c.expected) << c.strategy;
        }
    }
}

// Each case spoils one thing and expects the name of the first check that fails, which pins down
// the order of the checks as well as the wording.
TEST(PlanView, MalformedDocumentsNameTheFirstBadItem) {
    struct Case {
        std::string name;
        std::string text;
        std::string item;
    };
    std::vector<Case> cases;
    // Takes a pointer to a Doc member, so a case replaces one piece of a good document and keeps
    // the rest. The text is built at once, which is why the Doc can be local.
    auto with = [&](std::string name, std::string Doc::*member, std::string value, std::string item) {
        Doc doc;
        doc.*member = std::move(value);
        cases.push_back({std::move(name), doc.text(), std::move(item)});
    };
    // An object without members and an array fail alike, at the first member looked up.
    cases.push_back({"empty", "{}", "flavor"});
    cases.push_back({"array", "[]", "flavor"});
    cases.push_back({"no release", R"({"flavor":{"name":"x"}})", "release"});
    cases.push_back({"neither variants nor addons",
                     R"({"flavor":{"name":"R"},"release":{"publishedAt":"t"},"profiles":[],"layouts":[]})", "variants"});
    // A flavor that is present with the wrong type passes the "flavor" check and fails at the
    // name, unlike a missing one.
    with("flavor not an object", &Doc::flavor, "5", "the flavour's name");
    with("flavor without name", &Doc::flavor, R"({"id":"retail"})", "the flavour's name");
    with("no date", &Doc::release, R"({"notes":"x"})", "the release date");
    with("notes a number", &Doc::release, R"({"publishedAt":"t","notes":5})", "notes");
    with("variant id", &Doc::variants, R"([{"id":"Wide"}])", "a variant");
    // One character beyond what the id may hold: 65 letters, all of them allowed ones.
    with("variant id long", &Doc::variants, "[{\"id\":\"" + std::string(65, 'a') + "\"}]", "a variant");
    with("variant not object", &Doc::variants, R"(["wide"])", "a variant");
    with("addons object", &Doc::addons, "{}", "addons");
    with("addon id", &Doc::addons, R"([{"id":"A","name":"n","sort":1,"dependsOn":[]}])", "an addon's id");
    with("addon name", &Doc::addons, R"([{"id":"a","name":"","sort":1,"dependsOn":[]}])", "an addon's name");
    with("addon sort", &Doc::addons, R"([{"id":"a","name":"n","sort":1.5,"dependsOn":[]}])", "an addon's order");
    with("addon sort missing", &Doc::addons, R"([{"id":"a","name":"n","dependsOn":[]}])", "an addon's order");
    // The string "1" is refused although it reads as a number. Null or no member at all would have
    // been accepted.
    with("install order", &Doc::addons, R"([{"id":"a","name":"n","sort":1,"installOrder":"1","dependsOn":[]}])",
         "an addon's install order");
    with("depends missing", &Doc::addons, R"([{"id":"a","name":"n","sort":1}])", "an addon's dependencies");
    with("dependency", &Doc::addons, R"([{"id":"a","name":"n","sort":1,"dependsOn":[{"addon":5}]}])", "a dependency");
    with("summary", &Doc::addons, R"([{"id":"a","name":"n","sort":1,"dependsOn":[],"summary":3}])", "summary");
    with("profiles missing", &Doc::profiles, "null", "profiles");
    // The profile text starts with {"addon":"a", where the quoted id takes up positions 9 to 11.
    // Replacing these three characters names add-on "zz", which the release does not have. A
    // change at the start of profile() would shift these positions.
    with("profile of no addon", &Doc::profiles, "[" + profile(R"({"method":"manual","performer":"person"})").replace(9, 3, "\"zz\"") + "]",
         "a profile of no addon in the release");
    // Leaving "file" out is refused even for a manual profile. The value null is allowed there, as
    // the later manual cases show by getting past this check, but not for an adapter.
    with("profile no file", &Doc::profiles,
         R"([{"addon":"a","strategy":{"method":"manual","performer":"person"},"profile":"p","version":1,"instructions":"i"}])",
         "a profile's file");
    with("adapter without file", &Doc::profiles,
         R"([{"addon":"a","strategy":{"method":"adapter","performer":"app","settings":{"performer":"app","name":"x","config":{}}},"file":null,"profile":"p","version":1,"instructions":"i"}])",
         "a profile's file");
    with("profile name", &Doc::profiles,
         R"([{"addon":"a","strategy":{"method":"manual","performer":"person"},"file":null,"profile":5,"version":1,"instructions":"i"}])",
         "a profile's name");
    // 9007199254740992 is 2 to the power of 53, one more than the largest whole number accepted.
    // The empty profile name before it is fine, or the refusal would name that instead.
    with("profile version", &Doc::profiles,
         R"([{"addon":"a","strategy":{"method":"manual","performer":"person"},"file":null,"profile":"","version":9007199254740992,"instructions":"i"}])",
         "a profile's version");
    with("profile variant", &Doc::profiles,
         R"([{"addon":"a","strategy":{"method":"manual","performer":"person"},"file":null,"profile":"","version":1,"variant":"square","instructions":"i"}])",
         "a variant the release does not offer");
    with("profile variant number", &Doc::profiles,
         R"([{"addon":"a","strategy":{"method":"manual","performer":"person"},"file":null,"profile":"","version":1,"variant":1,"instructions":"i"}])",
         "a variant the release does not offer");
    with("profile instructions", &Doc::profiles,
         R"([{"addon":"a","strategy":{"method":"manual","performer":"person"},"file":null,"profile":"","version":1,"instructions":""}])",
         "a profile's instructions");
    with("layouts missing", &Doc::layouts, "{}", "layouts");
    // A layout has to name its variant: null and a missing member give one message, and an unknown
    // id gives another.
    with("layout variant null", &Doc::layouts, "[" + layout(R"(,"variant":null)") + "]", "a layout's variant");
    with("layout variant missing", &Doc::layouts, "[" + layout("") + "]", "a layout's variant");
    with("layout variant unknown", &Doc::layouts, "[" + layout(R"(,"variant":"square")") + "]",
         "a variant the release does not offer");
    with("layout file", &Doc::layouts, R"([{"variant":"wide","version":1,"instructions":"i"}])", "a layout's file");
    // A layout that is no object has no file either, and the file is the first thing checked.
    with("layout not object", &Doc::layouts, "[5]", "a layout's file");
    for (const Case& c : cases) EXPECT_EQ(refusal_of(c.text), c.item) << c.name;
}

// The accepted side of the limits above: the largest version, a negative version, empty profile
// names, null files, and notes that are null or absent.
TEST(PlanView, AcceptedEdgeValues) {
    Doc doc;
    doc.release = R"({"publishedAt":"t","notes":null})";
    doc.profiles = R"([{"addon":"a","strategy":{"method":"manual","performer":"person"},"file":null,"profile":"","version":9007199254740991,"instructions":"i"},)"
                   R"({"addon":"a","strategy":{"method":"script"},"file":null,"profile":"","version":-2,"instructions":"i"}])";
    auto view = view_of(doc.text());
    ASSERT_TRUE(view.has_value()) << view.error().item;
    EXPECT_EQ(view->notes, std::nullopt);
    EXPECT_EQ(view->profiles[0].version, 9007199254740991);
    EXPECT_EQ(view->profiles[1].performer, "update_needed");
    doc.release = R"({"publishedAt":"t"})";
    view = view_of(doc.text());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->notes, std::nullopt);
}

TEST(PlanView, FileObjects) {
    auto f = [](std::string_view size, std::string_view sha, std::string_view type) {
        return parse(R"({"size":)" + std::string(size) + R"(,"sha256":")" + std::string(sha) +
                     R"(","contentType":")" + std::string(type) + "\"}");
    };
    // The size limit is 10485760 bytes, which is 10 times 1024 times 1024, and it is inclusive.
    // Zero is allowed, while negative and fractional sizes are not.
    EXPECT_TRUE(content::file_ok(f("10485760", kSha, "x")));
    EXPECT_TRUE(content::file_ok(f("0", kSha, "x")));
    EXPECT_FALSE(content::file_ok(f("10485761", kSha, "x")));
    EXPECT_FALSE(content::file_ok(f("-1", kSha, "x")));
    EXPECT_FALSE(content::file_ok(f("1.5", kSha, "x")));
    EXPECT_FALSE(content::file_ok(f("1", std::string(64, 'B'), "x")));
    EXPECT_FALSE(content::file_ok(f("1", std::string(63, 'b'), "x")));
    EXPECT_FALSE(content::file_ok(f("1", kSha, "")));
    EXPECT_FALSE(content::file_ok(parse("[]")));
    // A file too large fails the profile that names it.
    Doc doc;
    doc.profiles = "[" + profile(R"({"method":"manual","performer":"person"})") + "]";
    // The text "size":10 is nine characters long with its quotes and colon, so the replacement
    // swaps the name and number together and leaves the comma after them.
    const auto at = doc.profiles.find("\"size\":10");
    doc.profiles.replace(at, 9, "\"size\":10485761");
    EXPECT_EQ(refusal_of(doc.text()), "a profile's file");
}

// plan_view takes its add-ons from those that have a source in the plan. An entry without one is
// left out, and the document is still accepted.
TEST(PlanView, OnlyEntriesWithADerivedSourceAreRead) {
    Doc doc;
    doc.addons = "[" + addon("a") + "," + addon("b") + "]";
    auto plan = plan_of(parse(doc.text()));
    // Drops the source of "b", the last entry, because plan_of adds sources in document order.
    plan.sources.pop_back();
    const ColonPolicy policy;
    auto view = content::plan_view(plan, policy);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(view->addons.size(), 1u);
    EXPECT_EQ(view->addons[0].id, "a");
}

}  // namespace
