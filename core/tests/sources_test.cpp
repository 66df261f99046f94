/*
 * Tests how add-on entries in a JSON document become download sources, and how offered downloads
 * are then held against those sources. An entry goes through source_of and ends as a Listed
 * add-on, a GitHub download or a VerifyError; derive does the same for a whole addons array, and
 * check_offered takes the resulting list. The expected errors pair a number with a text: 22 for a
 * malformed entry, 32 for a GitHub provider that breaks a rule, 33 for an offered entry that no
 * source backs. Many inputs are spliced from one shared digest and address, so changing either
 * constant reaches across the tests.
 */
#include "sources.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json.hpp"

namespace {

using veskarn_core::json::Value;
using veskarn_core::sources::GitHub;
using veskarn_core::sources::Listed;
using veskarn_core::sources::Reason;
using veskarn_core::sources::Source;
using veskarn_core::verify::VerifyError;
namespace sources = veskarn_core::sources;

// Sixty-four lowercase hex digits. Letter case matters: the same digits with ABCDEF in the first
// group are refused both in a provider and in an offered entry.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The owner and repository in this address must stay equal to the project in github_entry, or the
// entries meant to be good would be refused.
const std::string kUrl = "https://github.com/my-org/My.Add_on-2/releases/download/v1/addon.zip";

// EXPECT_TRUE is used because the ASSERT macros return void and cannot appear in a function that
// returns a value. If the text does not parse, the failure is logged and a default Value goes back
// to the calling test, which carries on.
Value parse(std::string_view text) {
    auto v = veskarn_core::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Value());
}

// The extra text lands right after the closing quote of sha256 and before the two closing braces,
// so it must be empty or start with a comma. For example, ,"size":1234 adds a size member to the
// provider object.
std::string github_entry(std::string_view provider_extra) {
    return std::string(R"({"id":"gh","provider":{"name":"github","project":"my-org/My.Add_on-2","url":")") + kUrl +
           R"(","asset":"addon.zip","sha256":")" + kSha + "\"" + std::string(provider_extra) + "}}";
}

TEST(Sources, ListedAddonsTakeTheirAddressAndReason) {
    struct Case {
        const char* entry;
        std::optional<std::string> address;
        Reason reason;
    };
    const Case cases[] = {
        {R"({"id":"a","delivery":"manual"})", std::nullopt, Reason::ManualAddon},
        {R"({"id":"a","delivery":"manual","websiteUrl":"https://w"})", "https://w", Reason::ManualAddon},
        {R"({"id":"a","manualUrl":null,"websiteUrl":"https://w","provider":5})", "https://w", Reason::NotAvailable},
        {R"({"id":"a","manualUrl":5,"websiteUrl":"https://w","provider":5})", std::nullopt, Reason::NotAvailable},
        {R"({"id":"a","manualUrl":"","websiteUrl":"https://w","provider":{}})", "", Reason::NotAvailable},
        {R"({"id":"a","manualUrl":"https://m","websiteUrl":"https://w","provider":{"name":"curseforge"}})", "https://w",
         Reason::CurseforgeNotIntegrated},
        {R"({"id":"a","manualUrl":"https://m","provider":{"name":"curseforge"}})", "https://m",
         Reason::CurseforgeNotIntegrated},
        {R"({"id":"a","manualUrl":"https://m","provider":{"name":"wago"}})", "https://m", Reason::NotAvailable},
        {R"({"id":"a","provider":{"name":7}})", std::nullopt, Reason::NotAvailable},
        // Unset GitHub members mean the download is not offered: a listed add-on.
        {R"({"id":"a","provider":{"name":"github","url":"x","sha256":"y","asset":"z","size":0}})", std::nullopt,
         Reason::NotAvailable},
        {R"({"id":"a","provider":{"name":"github","url":"","sha256":"y","asset":"z","size":5}})", std::nullopt,
         Reason::NotAvailable},
        {R"({"id":"a","provider":{"name":"github","url":"x","sha256":"y","size":5}})", std::nullopt,
         Reason::NotAvailable},
    };
    for (const Case& c : cases) {
        auto source = sources::source_of(parse(c.entry));
        ASSERT_TRUE(source.has_value()) << c.entry;
        // The extra parentheses are needed because the preprocessor does not treat braces as
        // grouping and would split the macro argument at the commas inside them.
        EXPECT_EQ(*source, (Source{Listed{"a", c.address, c.reason}})) << c.entry;
    }
}

TEST(Sources, AGoodGitHubProviderIsADownload) {
    auto source = sources::source_of(parse(github_entry(R"(,"size":1234)")));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(*source, (Source{GitHub{"gh", kUrl, "addon.zip", kSha, 1234}}));
    EXPECT_EQ(source->id(), "gh");
}

// The line between listed and refused is whether the members are set. A size of 0 or an empty url
// gives a listed add-on in the first test, but -4, 12.5 and "12" are set and wrong, so the whole
// entry fails with its id in the error.
TEST(Sources, AGitHubProviderThatBreaksAnyRuleIsRefusedNeverDowngraded) {
    // Leaves out asset and size so that the last bad entry can add an asset of the wrong type
    // without writing the member twice.
    const std::string good_provider = R"("name":"github","project":"my-org/My.Add_on-2","url":")" + kUrl +
                                      R"(","sha256":")" + kSha + "\"";
    // 104857601 is one more than 100 * 1024 * 1024. The other entries keep a plain size of 5, so
    // the member under test is what gets them refused. A missing project is refused too, unlike a
    // missing asset, which makes the add-on listed.
    const std::string bad[] = {
        github_entry(R"(,"size":104857601)"),
        github_entry(R"(,"size":12.5)"),
        github_entry(R"(,"size":-4)"),
        github_entry(R"(,"size":"12")"),
        // project, url, digest broken in turn
        R"({"id":"gh","provider":{"name":"github","project":"owner/repo/extra","url":")" + kUrl +
            R"(","asset":"a","sha256":")" + kSha + R"(","size":5}})",
        R"({"id":"gh","provider":{"name":"github","project":"my-org/other","url":")" + kUrl +
            R"(","asset":"a","sha256":")" + kSha + R"(","size":5}})",
        R"({"id":"gh","provider":{"name":"github","project":"my-org/My.Add_on-2","url":"http://github.com/my-org/My.Add_on-2/releases/download/v1/a.zip","asset":"a","sha256":")" +
            kSha + R"(","size":5}})",
        R"({"id":"gh","provider":{"name":"github","project":"my-org/My.Add_on-2","url":"https://github.com.evil.example/my-org/My.Add_on-2/releases/download/v1/a.zip","asset":"a","sha256":")" +
            kSha + R"(","size":5}})",
        R"({"id":"gh","provider":{"name":"github","project":"my-org/My.Add_on-2","url":")" + kUrl +
            R"(","asset":"a","sha256":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef","size":5}})",
        R"({"id":"gh","provider":{"name":"github","url":")" + kUrl + R"(","asset":"a","sha256":")" + kSha +
            R"(","size":5}})",
        R"({"id":"gh","provider":{)" + good_provider + R"(,"asset":7,"size":5}})",
    };
    // Addresses that start with the signed prefix but leave it once a client collapses the path.
    const std::string escapes[] = {
        "v1/../../../other/repo/releases/download/v1/a.zip",
        "../evil/releases/download/v1/a.zip",
        "v1/./a.zip",
        "v1/%2e%2E/a.zip",
        "v1%2F..%2Fa.zip",
        "v1%2fa.zip",
        "v1\\\\..\\\\a.zip",  // JSON-escaped backslashes
        "v1%5Ca.zip",
        "..",
    };
    std::vector<std::string> all(std::begin(bad), std::end(bad));
    // Each tail is pasted into JSON text, so a backslash is escaped twice: four in the C++ literal
    // are two in the JSON and one in the parsed address.
    for (const std::string& tail : escapes)
        all.push_back(R"({"id":"gh","provider":{"name":"github","project":"my-org/My.Add_on-2","url":"https://github.com/my-org/My.Add_on-2/releases/download/)" +
                      tail + R"(","asset":"a","sha256":")" + kSha + R"(","size":5}})");
    for (const std::string& entry : all) {
        auto source = sources::source_of(parse(entry));
        // ASSERT stops the test here, because reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(source.has_value()) << entry;
        EXPECT_EQ(source.error(), VerifyError::with_text(32, "gh")) << entry;
    }
    // Dots inside a segment name are fine.
    auto dotted = sources::source_of(parse(
        R"({"id":"gh","provider":{"name":"github","project":"my-org/My.Add_on-2","url":"https://github.com/my-org/My.Add_on-2/releases/download/v1.2.3/a..b.zip","asset":"a","sha256":")" +
        kSha + R"(","size":5}})"));
    // Fails if the path check looks for ".." anywhere in the address instead of comparing whole
    // segments.
    EXPECT_TRUE(dotted.has_value());
}

// Error 22 names the item that was expected, not the add-on it was found in.
TEST(Sources, MalformedEntriesNameTheirItem) {
    EXPECT_EQ(sources::source_of(parse(R"({"delivery":"manual"})")).error(), VerifyError::with_item(22, "an addon's id"));
    // An entry that is not an object gets the same error as an object without an id.
    EXPECT_EQ(sources::source_of(parse(R"("a")")).error(), VerifyError::with_item(22, "an addon's id"));
    // Only the absence of a provider is malformed here; a provider of 5 was accepted as a listed
    // add-on in the first test.
    EXPECT_EQ(sources::source_of(parse(R"({"id":"a"})")).error(), VerifyError::with_item(22, "an addon's provider"));
    EXPECT_EQ(sources::derive(parse(R"({"addons":{}})")).error(), VerifyError::with_item(22, "addons"));
    EXPECT_EQ(sources::derive(parse(R"([])")).error(), VerifyError::with_item(22, "addons"));
    // The first broken entry ends the derivation.
    EXPECT_EQ(sources::derive(parse(R"({"addons":[{"id":"a","delivery":"manual"},{"id":"b"}]})")).error(),
              VerifyError::with_item(22, "an addon's provider"));
}

TEST(Sources, DeriveKeepsDocumentOrder) {
    auto list = sources::derive(parse(std::string(R"({"addons":[{"id":"m","delivery":"manual"},)") +
                                      github_entry(R"(,"size":9)") + "]}"));
    ASSERT_TRUE(list.has_value());
    // Must stop the test on a mismatch, since the next lines index both elements.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id(), "m");
    EXPECT_NE((*list)[1].github(), nullptr);
}

// The owner part takes letters, digits and hyphens but no dot or underscore, while the repository
// part takes those as well. Exactly one slash must separate two non-empty parts.
TEST(Sources, GitHubProjects) {
    for (const char* good : {"my-org/My.Add_on-2", "a/b", "A-1/._"}) EXPECT_TRUE(sources::github_project(good)) << good;
    for (const char* bad : {"owner/repo/extra", "/repo", "owner/", "owner", "", "ow.ner/repo", "o_w/repo", "o/r ep",
                            "o/r%2f"})
        EXPECT_FALSE(sources::github_project(bad)) << bad;
}

TEST(Sources, TheRepositoryPageOfAGitHubDownload) {
    const struct {
        const char* url;
        std::optional<std::string> page;
    } cases[] = {
        {kUrl.c_str(), "https://github.com/my-org/My.Add_on-2"},
        {"https://github.com/a/b/releases/download/x/y.zip", "https://github.com/a/b"},
        // Only addresses of the checked form: https, the GitHub host, a project, its downloads.
        {"http://github.com/a/b/releases/download/x/y.zip", std::nullopt},
        {"https://github.com.evil.example/a/b/releases/download/x/y.zip", std::nullopt},
        {"https://github.com/a/b/archive/x.zip", std::nullopt},
        {"https://github.com/a/releases/download/x/y.zip", std::nullopt},
        {"https://github.com/a/../releases/download/x/y.zip", std::nullopt},
        {"https://github.com/a/./releases/download/x/y.zip", std::nullopt},
        {"https://github.com/a b/c/releases/download/x/y.zip", std::nullopt},
        {"https://github.com/a", std::nullopt},
    };
    for (const auto& c : cases) {
        // Only the address varies; the other fields are fillers that stay the same for each case.
        GitHub download{"gh", c.url, "y.zip", kSha, 1};
        EXPECT_EQ(sources::repository_page(download), c.page) << c.url;
    }
}

// These are the JavaScript rules: the string "0" and empty arrays and objects count as true, while
// both zeros and the empty string count as false. A null pointer counts as false, like a JSON
// null.
TEST(Sources, Truthiness) {
    EXPECT_FALSE(sources::truthy(nullptr));
    for (const char* off : {"null", "false", "0", "-0", "\"\""}) {
        Value v = parse(off);
        EXPECT_FALSE(sources::truthy(&v)) << off;
    }
    for (const char* on : {"true", "0.5", "\"0\"", "[]", "{}"}) {
        Value v = parse(on);
        EXPECT_TRUE(sources::truthy(&v)) << on;
    }
}

// GoogleTest builds a new fixture object for each test, so a test may clear the derived list
// without affecting the next one.
class Offered : public ::testing::Test {
protected:
    std::vector<Source> derived{Source{Listed{"listed", std::nullopt, Reason::NotAvailable}},
                                Source{GitHub{"gh", kUrl, "addon.zip", kSha, 1234}}};

    // The text must hold a JSON array, since the result of as_array is dereferenced directly. The
    // parsed value is kept in a local so that the array outlives the call.
    std::expected<void, VerifyError> check(std::string_view offered) {
        const Value v = parse(offered);
        return sources::check_offered(derived, *v.as_array());
    }
    // Agrees member by member with the GitHub source above: addon with its id, fileName with its
    // asset, and url, size and sha256 with their namesakes. Change one side and the other must
    // follow.
    std::string good(std::string_view change = "") {
        std::string entry = R"({"addon":"gh","kind":"download","provider":"github","url":")" + kUrl +
                            R"(","fileName":"addon.zip","size":1234,"sha256":")" + kSha + "\"";
        return entry + std::string(change) + "}";
    }
};

// A manual entry needs no backing: it passes without an addon, with a listed one, and with an
// unknown one when no sources exist at all.
TEST_F(Offered, BackedAndManualEntriesPass) {
    EXPECT_TRUE(check("[]").has_value());
    EXPECT_TRUE(check("[" + good() + R"(,{"kind":"manual"},{"addon":"listed","kind":"manual"}])").has_value());
    derived.clear();
    EXPECT_TRUE(check(R"([{"kind":"manual","addon":"x"}])").has_value());
}

TEST_F(Offered, AnEntryNoSignedSourceBacksIsRefused) {
    // The member must already exist in good(); an unknown name changes nothing, and the entry
    // would then pass where a refusal is expected.
    auto with = [&](std::string_view member, std::string_view value) {
        // Replace one member by writing it again under a fresh object (the last member wins is
        // not allowed by the parser, so rebuild).
        Value v = parse(good());
        for (auto& m : *v.as_object())
            if (m.name == member) m.value = parse(value);
        return "[" + veskarn_core::json::canonical(v) + "]";
    };
    struct Case {
        std::string offered;
        std::string name;
    };
    const std::string upper_sha = "\"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\"";
    // The error carries the addon text as given, even when it is empty, and falls back to
    // "(unnamed)" when addon is missing or not text, or the entry is not an object. The last case
    // puts a good entry first, which shows that checking goes on past it.
    const Case cases[] = {
        {with("sha256", upper_sha), "gh"},
        {with("url", "\"https://github.com/my-org/My.Add_on-2/releases/download/v2/addon.zip\""), "gh"},
        {with("fileName", "\"other.zip\""), "gh"},
        {with("size", "1235"), "gh"},
        {with("size", "\"1234\""), "gh"},
        {with("provider", "\"curseforge\""), "gh"},
        {with("kind", "\"Download\""), "gh"},
        {with("addon", "\"listed\""), "listed"},  // a listed source never backs a download
        {with("addon", "\"\""), ""},
        {with("addon", "5"), "(unnamed)"},
        {R"([{"kind":"download"}])", "(unnamed)"},
        {R"([7])", "(unnamed)"},
        {"[" + good() + R"(,{"addon":"late","kind":"download"}])", "late"},
    };
    for (const Case& c : cases) {
        auto result = check(c.offered);
        ASSERT_FALSE(result.has_value()) << c.offered;
        EXPECT_EQ(result.error(), VerifyError::with_text(33, c.name)) << c.offered;
    }
    derived.clear();
    // The same entry passes in the test above, so the emptied source list alone causes this
    // refusal.
    EXPECT_EQ(check("[" + good() + "]").error(), VerifyError::with_text(33, "gh"));
}

}  // namespace
