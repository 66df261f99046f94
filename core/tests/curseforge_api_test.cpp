/*
 * Exercises the CurseForge client in two ways: against a loopback server that plays the proxy, and
 * by giving its parsers text directly. The server's handlers answer from fields of the CatalogTest
 * fixture and record what was asked there, so a test sets the fields, makes a call, and then
 * checks both the result and the recorded requests. A mutex is held in the handlers because they
 * run on the server's side. Several tables pin down how strict a parser is: some answers are
 * refused whole for one bad entry, while others just lose the entry.
 */
#include "curseforge.hpp"
#include "support/catalog_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace cf = veskarn_core::curseforge;
namespace addons = veskarn_core::addons;
namespace json = veskarn_core::json;
namespace net = veskarn_core::net;

namespace {

// Gathers the downloaded bytes in order, however the transfer is cut into chunks. Returning true
// accepts the chunk, so this sink does not stop a download.
class Collect : public net::Sink {
public:
    bool write(std::span<const std::uint8_t> chunk) override {
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    }
    std::string bytes;
};

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece, not none. The
// loop ends at the last separator, and a separator at the very end adds an empty piece.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(at, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// A complete entry as it stands, with the largest fingerprint that fits 32 bits. The extra text
// goes in before the closing brace and must start with its own comma.
std::string latest_entry(const std::string& extra) {
    return R"({"modules":[{"name":"Core","fingerprint":4294967295}],"file":55,"size":100)" + extra + "}";
}

// The proxy behind a loopback server; each test sets the answers it needs.
class CatalogTest : public ::testing::Test {
protected:
    // The routes have to be in place before the server starts at the end.
    void SetUp() override {
        auto& r = cs.routes();
        // A content reader: the library refuses form bodies over 8 KiB when it parses them itself.
        r.Post("/v1/curseforge/fingerprints", [this](const httplib::Request&, httplib::Response& res,
                                                     const httplib::ContentReader& reader) {
            // The second chunk of the 4500 fingerprint test shows why the size matters: 7 bytes
            // for "values=", 2000 numbers of four digits and 1999 commas make 10,006 bytes, past
            // 8192.
            std::string body;
            reader([&](const char* data, std::size_t length) {
                body.append(data, length);
                return true;
            });
            std::lock_guard l(m);
            // Counted before the comparison below, so the first request is number 1 and a
            // fail_lookup_number of 0 matches none. A request that is made to fail is still
            // counted and its chunk size kept.
            ++lookups;
            last_body = body;
            const auto values = split(body.substr(std::string("values=").size()), ',');
            chunk_sizes.push_back(values.size());
            if (fail_lookup_number == lookups) {
                res.status = 500;
                return;
            }
            std::string out = R"({"matches":{)";
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i) out += ',';
                // The request's number is sent back as the file id, which lets a test see which
                // chunk a fingerprint's answer came from.
                out += "\"" + values[i] + R"(":[{"folders":["F)" + values[i] + R"("],"project":7,"file":)" +
                       std::to_string(lookups) + "}]";
            }
            out += "}}";
            res.set_content(out, "application/json");
        });
        r.Get(R"(/v1/curseforge/files/(\d+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(m);
            // Put together from the path and the decoded flavor, so any other parameter would not
            // show in the record.
            paths.push_back(req.path + "?flavor=" + req.get_param_value("flavor"));
            res.status = file_status;
            res.set_content(file_body, "application/octet-stream");
        });
        r.Get(R"(/v1/curseforge/latest/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            projects_answer(req, res, [](const std::string&) { return latest_entry(""); });
        });
        r.Get("/v1/curseforge/names", [this](const httplib::Request& req, httplib::Response& res) {
            projects_answer(req, res, [](const std::string& id) { return "\"Project " + id + "\""; });
        });
        r.Get(R"(/v1/curseforge/icons/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(m);
            // The target is the address as it was sent, still percent-encoded, so a test can
            // compare the exact encoding.
            paths.push_back(req.target);
            res.status = small_status;
            res.set_content(small_body, icon_type);
        });
        r.Get(R"(/v1/curseforge/link/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(m);
            paths.push_back(req.target);
            res.status = small_status;
            res.set_content(small_body, "application/json");
        });
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a server
        // that did not start.
        ASSERT_TRUE(cs.start());
    }

    // The answer set by the test, or with `per_project`, one member per asked project (the
    // `refused_request`th request answered 500).
    template <class Entry>
    void projects_answer(const httplib::Request& req, httplib::Response& res, Entry entry) {
        std::lock_guard l(m);
        paths.push_back(req.target);
        res.status = small_status;
        if (!per_project) return res.set_content(small_body, "application/json");
        // The path was recorded just above, so the size of the list is this request's number,
        // counting from 1. Zero refuses none, and clearing the list starts the count again.
        if (static_cast<int>(paths.size()) == refused_request) {
            res.status = 500;
            return;
        }
        const bool latest = req.path.starts_with("/v1/curseforge/latest/");
        std::string out = latest ? R"({"resolved":{)" : R"({"names":{)";
        const auto ids = split(req.get_param_value("projects"), ',');
        // Writes the comma before each member but the first: ids 1 and 2 give "1":...,"2":... with
        // nothing to trim at the end.
        for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\":" + entry(ids[i]);
        res.set_content(out + "}}", "application/json");
    }

    // Takes the lock, as the handlers append to the same list. Gives an empty string when nothing
    // has been asked yet.
    std::string last_path() {
        std::lock_guard l(m);
        return paths.empty() ? std::string() : paths.back();
    }

    veskarn_test::CatalogSession cs;
    std::mutex m;
    int lookups = 0;
    int fail_lookup_number = 0;
    std::vector<std::size_t> chunk_sizes;
    std::string last_body;
    std::vector<std::string> paths;
    int file_status = 200;
    std::string file_body = "PK-archive-bytes";
    int small_status = 200;
    std::string small_body;
    std::string icon_type = "image/png";
    bool per_project = false;
    int refused_request = 0;
};

// 4500 fingerprints are split into 2000, 2000 and 500, and the three answers are merged into one
// map.
TEST_F(CatalogTest, LookupAsksInChunksOfTwoThousand) {
    cf::Catalog catalog(cs.session, "retail");
    std::vector<std::uint32_t> fingerprints;
    for (std::uint32_t i = 1; i <= 4500; ++i) fingerprints.push_back(i);
    auto found = catalog.lookup(fingerprints);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{2000, 2000, 500}));
    EXPECT_EQ(found->size(), 4500u);
    EXPECT_EQ(found->at(1).front().file, 1u);
    // Fingerprint 2001 is the first of the second chunk, so its file is 2. Fingerprint 4500 sits
    // in the third and has file 3.
    EXPECT_EQ(found->at(2001).front().file, 2u);
    EXPECT_EQ(found->at(4500).front(), (cf::Candidate{{"F4500"}, 7, 3}));
    // The body carries the fingerprints in order, in decimal.
    auto seen = cs.server().requests();
    ASSERT_FALSE(seen.empty());
    // last_body holds the third request, which starts at 4001. The 17 characters are "values="
    // with 7 and two numbers with their commas, 5 each.
    EXPECT_EQ(last_body.substr(0, 17), "values=4001,4002,");
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer " + veskarn_test::CatalogSession::token());
}

// A failed chunk discards the answers already received. A partial map would make the unanswered
// fingerprints look like ones without a match.
TEST_F(CatalogTest, LookupFailingInTheSecondChunkGivesNothing) {
    fail_lookup_number = 2;
    cf::Catalog catalog(cs.session, "retail");
    std::vector<std::uint32_t> fingerprints(4500);
    std::iota(fingerprints.begin(), fingerprints.end(), 1u);
    EXPECT_FALSE(catalog.lookup(fingerprints).has_value());
    EXPECT_EQ(lookups, 2);  // the third chunk is not asked
}

// An empty list is a success with an empty map, and costs no request.
TEST_F(CatalogTest, LookupOfNothingAsksNothing) {
    cf::Catalog catalog(cs.session, "retail");
    auto found = catalog.lookup({});
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(lookups, 0);
}

// One bad key or candidate makes the whole answer unusable. Keys must be decimal numbers of at
// most 4294967295, where a leading plus is allowed but a minus or a space is not. Project ids must
// be whole, above zero and below 2 to the power of 53. A fingerprint with an empty candidate list
// is fine.
TEST(ReadMatches, WholeOrNothing) {
    struct Case {
        const char* body;
        bool usable;
    } cases[] = {
        {R"({"matches":{}})", true},
        {R"({"matches":{"12":[]}})", true},
        {R"({"matches":{"+12":[{"folders":["A","B"],"project":1,"file":2}]}})", true},
        {R"({"matches":{"4294967295":[]}})", true},
        {R"({"matches":{"4294967296":[]}})", false},
        {R"({"matches":{"-1":[]}})", false},
        {R"({"matches":{"":[]}})", false},
        {R"({"matches":{" 1":[]}})", false},
        {R"({"matches":{"1":[{"folders":["A"],"project":0,"file":2}]}})", false},
        {R"({"matches":{"1":[{"folders":["A"],"project":1.5,"file":2}]}})", false},
        {R"({"matches":{"1":[{"folders":["A"],"project":9007199254740992,"file":2}]}})", false},
        {R"({"matches":{"1":[{"folders":[3],"project":1,"file":2}]}})", false},
        {R"({"matches":{"1":[{"project":1,"file":2}]}})", false},
        {R"({"matches":{"1":{}}})", false},
        {R"({"matches":[]})", false},
        {R"([])", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cf::read_matches(c.body).has_value(), c.usable) << c.body;
    }
    // The key "+12" is stored under the plain number 12.
    auto read = cf::read_matches(R"({"matches":{"+12":[{"folders":["A","B"],"project":1,"file":2}]}})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->at(12), (std::vector<cf::Candidate>{{{"A", "B"}, 1, 2}}));
}

// Each entry is wrapped as the only project of an answer, so a bad entry shows as the whole answer
// being refused. A missing "requires" is accepted, but one that is no list, or that holds a zero
// id, is not. Folder names may have up to 64 characters. The size goes from 1 to 104857600 bytes,
// which is 100 times 1024 times 1024.
TEST(ReadResolved, Entries) {
    struct Case {
        std::string entry;
        bool usable;
    } cases[] = {
        {latest_entry(""), true},
        {latest_entry(R"(,"manual":7)"), true},  // a manual that is no string is read as latest
        {R"({"manual":"weird"})", false},
        {R"({})", false},
        {R"({"modules":[{"name":"A|B","fingerprint":1}],"file":5,"size":1})", false},
        {R"({"modules":[{"name":"..","fingerprint":1}],"file":5,"size":1})", false},
        {R"({"modules":[{"name":")" + std::string(65, 'a') + R"(","fingerprint":1}],"file":5,"size":1})", false},
        {R"({"modules":[{"name":")" + std::string(64, 'a') + R"(","fingerprint":1}],"file":5,"size":1})", true},
        {R"({"modules":[{"name":"Ä","fingerprint":1}],"file":5,"size":1})", false},
        {R"({"modules":[{"name":"A","fingerprint":4294967296}],"file":5,"size":1})", false},
        {R"({"modules":[{"name":"A","fingerprint":-1}],"file":5,"size":1})", false},
        {R"({"modules":[],"file":5,"size":104857600})", true},
        {R"({"modules":[],"file":5,"size":104857601})", false},
        {R"({"modules":[],"file":5,"size":0})", false},
        {R"({"modules":[],"size":5})", false},
        {R"({"file":5,"size":5})", false},
        {R"({"modules":[],"file":5,"size":5,"requires":[1,0]})", false},
        {R"({"modules":[],"file":5,"size":5,"requires":{}})", false},
    };
    for (const Case& c : cases) {
        const std::string body = R"({"resolved":{"10":)" + c.entry + "}}";
        EXPECT_EQ(cf::read_resolved(body).has_value(), c.usable) << c.entry;
    }
}

// Shows which flaws cost just the field and not the answer. A "beta" that is the text "true"
// counts as false, a null "manual" still means a newest file, and in a manual entry a newest id of
// 0 or a page on another host is dropped while the reason stays.
TEST(ReadResolved, KindsAndFields) {
    const std::string body =
        R"({"resolved":{"+10":{"modules":[{"name":"A","fingerprint":1},{"name":"B","fingerprint":2}],)"
        R"("version":" 1.0","beta":"true","requires":[3],"file":55,"size":100,"manual":null},)"
        R"("11":{"modules":[],"version":"2.3.4","beta":true,"file":56,"size":1},)"
        R"("12":{"manual":"distribution_off","page":"https://www.curseforge.com/wow/addons/x","newest":77},)"
        R"("13":{"manual":"not_available","page":"https://evil.example/x","newest":0}}})";
    auto table = cf::read_resolved(body);
    ASSERT_TRUE(table.has_value());
    auto latest = std::get<addons::Latest>(table->at(10).kind);
    EXPECT_EQ(latest.folders, (std::vector<addons::Module>{{"A", 1}, {"B", 2}}));
    EXPECT_EQ(latest.version, std::nullopt);  // white space at an end: dropped, not fatal
    EXPECT_FALSE(latest.beta);
    EXPECT_EQ(latest.required, std::vector<std::uint64_t>{3});
    EXPECT_EQ(latest.file, 55u);
    EXPECT_EQ(latest.size, 100u);
    auto eleven = std::get<addons::Latest>(table->at(11).kind);
    EXPECT_EQ(eleven.version, "2.3.4");
    EXPECT_TRUE(eleven.beta);
    EXPECT_EQ(std::get<addons::Manual>(table->at(12).kind),
              (addons::Manual{77, {"distribution_off", "https://www.curseforge.com/wow/addons/x"}}));
    EXPECT_EQ(std::get<addons::Manual>(table->at(13).kind), (addons::Manual{std::nullopt, {"not_available", std::nullopt}}));
}

// An answer without one of the asked projects is refused whole, so a caller that gets a table can
// look up each id it asked for. This is stricter than names, which leaves out projects that have
// no usable name.
TEST_F(CatalogTest, ResolveNeedsEveryAskedProject) {
    const std::uint64_t asked[] = {1, 2};
    small_body = R"({"resolved":{"1":)" + latest_entry("") + "}}";
    EXPECT_FALSE(cf::resolve(*cs.session, "retail", asked).has_value());
    EXPECT_EQ(last_path(), "/v1/curseforge/latest/retail?projects=1,2");

    small_body = R"({"resolved":{"1":)" + latest_entry("") + R"(,"2":)" + latest_entry("") + R"(,"3":)" +
                 latest_entry("") + "}}";
    auto table = cf::resolve(*cs.session, "retail", asked);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->size(), 3u);  // entries not asked for stay
}

// Newest files and names travel in the address: asked 200 projects at a time, the address stays
// well under the 8 KB that servers and proxies allow even with the longest ids, the answers are
// merged, and a refused request makes the whole answer none without asking the rest.
TEST_F(CatalogTest, ProjectsAskedInBatchesOfTwoHundred) {
    per_project = true;
    std::vector<std::uint64_t> asked;
    // Counts down from 2 to the power of 53 minus 1, so all ids have 16 digits, the longest an id
    // can be.
    for (std::uint64_t i = 0; i < 450; ++i) asked.push_back(9'007'199'254'740'991 - i);
    // Reduces a table to its number of entries and leaves a missing answer missing, so that both
    // kinds of request can go through the same checks.
    const auto size = [](const auto& map) { return map.size(); };
    const std::function<std::optional<std::size_t>()> asks[] = {
        [&] { return cf::resolve(*cs.session, "retail", asked).transform(size); },
        [&] { return cf::names(*cs.session, asked).transform(size); },
    };
    for (const auto& ask : asks) {
        // Clearing the paths also restarts the numbering that refused_request is compared with,
        // and must be done before each ask.
        paths.clear();
        refused_request = 0;
        EXPECT_EQ(ask(), 450u);
        ASSERT_EQ(paths.size(), 3u);
        // 200 ids of 16 digits and 199 commas take 3399 characters. With the 38 before them in the
        // address for newest files, that makes 3437.
        for (const std::string& path : paths) EXPECT_LT(path.size(), 4'096u) << path;
        // The second batch begins at index 200, and 9007199254740991 less 200 ends in 0791. The
        // equals sign in front shows that this id comes first in the list. The last id, at index
        // 449, ends in 0542.
        EXPECT_NE(paths[1].find("=9007199254740791,9007199254740790,"), std::string::npos) << paths[1];
        EXPECT_NE(paths[2].find(",9007199254740542"), std::string::npos) << paths[2];

        paths.clear();
        refused_request = 2;
        EXPECT_EQ(ask(), std::nullopt);
        EXPECT_EQ(paths.size(), 2u);
    }
}

// A paused catalog is an answer, not a failure: each asked project becomes manual with the reason
// "paused" and with neither a newest file nor a page. This takes both status 503 and the code
// curseforge_paused. Another code with 503 gives none, and so does status 500, even with a body
// that has the right shape.
TEST_F(CatalogTest, ResolvePausedMakesEveryProjectManual) {
    const std::uint64_t asked[] = {1, 2};
    small_status = 503;
    small_body = R"({"error":"curseforge_paused"})";
    auto table = cf::resolve(*cs.session, "forever", asked);
    ASSERT_TRUE(table.has_value());
    const addons::Manual paused{std::nullopt, {"paused", std::nullopt}};
    EXPECT_EQ(std::get<addons::Manual>(table->at(1).kind), paused);
    EXPECT_EQ(std::get<addons::Manual>(table->at(2).kind), paused);

    small_body = R"({"error":"busy"})";
    EXPECT_FALSE(cf::resolve(*cs.session, "forever", asked).has_value());
    small_status = 500;
    small_body = R"({"resolved":{}})";
    EXPECT_FALSE(cf::resolve(*cs.session, "forever", asked).has_value());
}

// The status and the body have to agree before a refusal counts as manual: manual_only with 409
// and a known reason, or curseforge_paused with 503. The same manual_only body with 404 is a plain
// failure.
TEST_F(CatalogTest, FetchOutcomes) {
    struct Case {
        int status;
        std::string body;
        addons::Fetched expected;
    } cases[] = {
        {200, "zip bytes", addons::Fetched::written()},
        {409, R"({"error":"manual_only","reason":"not_available","page":"https://www.curseforge.com/p"})",
         addons::Fetched::manual_only({"not_available", "https://www.curseforge.com/p"})},
        {409, R"({"error":"manual_only","reason":"other"})", addons::Fetched::failed()},
        {409, R"({"error":"paused"})", addons::Fetched::failed()},
        {503, R"({"error":"curseforge_paused"})", addons::Fetched::manual_only({"paused", std::nullopt})},
        {503, R"({"error":"busy"})", addons::Fetched::failed()},
        {404, R"({"error":"manual_only","reason":"not_available"})", addons::Fetched::failed()},
    };
    cf::Catalog catalog(cs.session, "retail");
    for (const Case& c : cases) {
        file_status = c.status;
        file_body = c.body;
        Collect sink;
        EXPECT_EQ(catalog.fetch(12, 34, sink), c.expected) << c.status << " " << c.body;
        // The body of an error answer must not reach the sink, or its JSON would end up in the
        // file being written.
        EXPECT_EQ(sink.bytes, c.status == 200 ? c.body : "");
    }
    EXPECT_EQ(last_path(), "/v1/curseforge/files/12/34?flavor=retail");
}

// Without a session the fetch fails before any request is sent, as the empty list of paths shows.
TEST_F(CatalogTest, FetchSignedOutFails) {
    cs.session->sign_out();
    cf::Catalog catalog(cs.session, "retail");
    Collect sink;
    EXPECT_EQ(catalog.fetch(1, 2, sink), addons::Fetched::failed());
    EXPECT_TRUE(paths.empty());
}

// Bad entries are dropped one by one here: the empty name, the number, the project that was not
// asked for and the key that is no number. Spaces around a name are trimmed and "+2" counts as 2.
// An answer whose "names" is no object still fails as a whole.
TEST_F(CatalogTest, Names) {
    const std::uint64_t asked[] = {1, 2, 3, 4};
    small_body = R"({"names":{"1":"  Deadly  ","+2":"Plater","3":"","4":7,"5":"Not asked","x":"bad"}})";
    auto got = cf::names(*cs.session, asked);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::map<std::uint64_t, std::string>{{1, "Deadly"}, {2, "Plater"}}));
    EXPECT_EQ(last_path(), "/v1/curseforge/names?projects=1,2,3,4");
    small_body = R"({"names":[]})";
    EXPECT_FALSE(cf::names(*cs.session, asked).has_value());
}

// The media type is compared without regard to case and without its parameters, and the result
// carries the plain lower-case form. Other types and empty bodies give none.
TEST_F(CatalogTest, Icons) {
    struct Case {
        std::string type;
        std::string body;
        std::optional<std::string> expected;
    } cases[] = {
        {"Image/PNG; charset=x", "abc", "data:image/png;base64,YWJj"},
        {"image/webp", "ab", "data:image/webp;base64,YWI="},
        {"image/gif", "abc", std::nullopt},
        {"image/png", "", std::nullopt},
    };
    for (const Case& c : cases) {
        icon_type = c.type;
        small_body = c.body;
        EXPECT_EQ(cf::icon(*cs.session, 9), c.expected) << c.type;
    }
    EXPECT_EQ(last_path(), "/v1/curseforge/icons/9");
}

// The kind of project reference picks the parameter, "project" for an id and "slug" for a short
// name. The folder is encoded byte by byte, so a name that holds & or = cannot add parameters to
// the address.
TEST_F(CatalogTest, LinkEncodesTheFolderAndReadsTheAnswer) {
    small_body = R"({"project":4242})";
    EXPECT_EQ(cf::link(*cs.session, "retail", "My Addon", cf::ProjectRef(std::uint64_t{12})), 4242u);
    EXPECT_EQ(last_path(), "/v1/curseforge/link/retail?folder=My%20Addon&project=12");
    EXPECT_EQ(cf::link(*cs.session, "retail", "\xC3\x84&x=1", cf::ProjectRef(cf::Slug{"some-addon"})), 4242u);
    EXPECT_EQ(last_path(), "/v1/curseforge/link/retail?folder=%C3%84%26x%3D1&slug=some-addon");

    // An error code sent by the server is handed on as it is, even when it is empty. JSON without
    // a code becomes link_failed, and a body that is no JSON, or a success with project 0, becomes
    // catalog_unexpected.
    struct Case {
        int status;
        std::string body;
        std::string code;
    } cases[] = {
        {200, R"({"project":0})", "catalog_unexpected"},
        {200, "<html>", "catalog_unexpected"},
        {404, R"({"error":"link_unknown_project"})", "link_unknown_project"},
        {409, R"({"error":""})", ""},
        {409, R"({"message":"x"})", "link_failed"},
        {502, "Bad gateway", "catalog_unexpected"},
    };
    for (const Case& c : cases) {
        small_status = c.status;
        small_body = c.body;
        auto linked = cf::link(*cs.session, "retail", "A", cf::ProjectRef(std::uint64_t{1}));
        ASSERT_FALSE(linked.has_value()) << c.body;
        EXPECT_EQ(linked.error(), c.code) << c.body;
    }
    cs.session->sign_out();
    // Signed out, the call reports this code of its own and not one sent by the server.
    EXPECT_EQ(cf::link(*cs.session, "retail", "A", cf::ProjectRef(std::uint64_t{1})).error(), "signed_out");
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(cf::percent_encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(cf::percent_encode("a b/c?d%e+"), "a%20b%2Fc%3Fd%25e%2B");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end. Hex digits come out in upper case.
    EXPECT_EQ(cf::percent_encode(std::string("\x00\xff", 2)), "%00%FF");
}

TEST(ParseProject, WhatCreatorsType) {
    using P = std::optional<cf::ProjectRef>;
    const P id12345 = cf::ProjectRef(std::uint64_t{12345});
    struct Case {
        std::string typed;
        P expected;
    } cases[] = {
        {"12345", id12345},
        {"  12345\n", id12345},
        {"0", std::nullopt},
        {"1234567890123", std::nullopt},
        {"123456789012", cf::ProjectRef(std::uint64_t{123456789012})},
        {"https://www.curseforge.com/projects/12345?x=1", id12345},
        {"curseforge.com/projects/12345", id12345},
        {"https://www.curseforge.com/projects/0", std::nullopt},
        {"https://www.curseforge.com/wow/addons/some-addon-2/", cf::ProjectRef(cf::Slug{"some-addon-2"})},
        {"http://curseforge.com/wow/addons/some-addon-2#files", cf::ProjectRef(cf::Slug{"some-addon-2"})},
        {"https://www.curseforge.com/wow/addons/Some-Addon", std::nullopt},
        {"https://www.curseforge.com/wow/plugins/some-addon", std::nullopt},
        {"https://www.curseforge.com/wow", std::nullopt},
        {"HTTPS://www.curseforge.com/projects/12345", std::nullopt},
        {"https://evil.example/projects/12345", std::nullopt},
        {"https://curseforge.com.evil.example/projects/12345", std::nullopt},
        {"https://www.curseforge.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cf::parse_project(c.typed), c.expected) << c.typed;
    }
}

// A page is kept when it starts with the site's root, slash included, and goes on with plain
// characters. Spaces, percent signs and question marks are refused, and so is a value that is no
// string.
TEST(SafePage, OnlyPlainSitePages) {
    const std::string root = "https://www.curseforge.com/";
    struct Case {
        json::Value value;
        bool kept;
    } cases[] = {
        {json::Value(root), true},
        {json::Value(root + "wow/addons/deadly_boss-mods.1"), true},
        {json::Value(root + std::string(299 - root.size(), 'a')), true},
        {json::Value(root + std::string(300 - root.size(), 'a')), false},
        {json::Value(root + "a b"), false},
        {json::Value(root + "a%20b"), false},
        {json::Value(root + "a?b"), false},
        {json::Value("https://evil.example/wow/addons/x"), false},
        {json::Value("https://www.curseforge.com"), false},
        {json::Value(7), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cf::safe_page(&c.value).has_value(), c.kept) << c.value;
    }
    // A null pointer, the form a missing member takes, gives none like any other unusable value.
    EXPECT_EQ(cf::safe_page(nullptr), std::nullopt);
    EXPECT_EQ(cf::project_page(12), "https://www.curseforge.com/projects/12");
}

}  // namespace
