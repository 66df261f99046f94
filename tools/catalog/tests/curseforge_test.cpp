// The catalog's CurseForge endpoints over the demo's real zip archives: the answers in the
// shapes the program reads, and downloads that are the archives the answers describe.

#include <gtest/gtest.h>

#include "archive.hpp"
#include "hash.hpp"
#include "json.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {

using veskarn_catalog_test::Running;
namespace json = veskarn_core::json;

class CurseForge : public ::testing::Test {
protected:
    json::Value get_json(const std::string& path, int status = 200) {
        auto answer = catalog.Get(path, bearer);
        EXPECT_TRUE(answer);
        if (!answer) return nullptr;
        EXPECT_EQ(answer->status, status) << path;
        auto value = json::parse(answer->body);
        EXPECT_TRUE(value.has_value()) << answer->body;
        return value.value_or(nullptr);
    }

    Running running{"ana"};
    httplib::Client catalog = running.catalog_client();
    httplib::Headers bearer{{"Authorization", "Bearer " + running.token()}};
};

TEST_F(CurseForge, TheNewestFileOfEachProjectIsAnsweredAndDownloadsAsDescribed) {
    const json::Value latest = get_json("/v1/curseforge/latest/forever?projects=910001,910002,910003,42");
    const json::Value* resolved = latest.get("resolved");
    ASSERT_NE(resolved, nullptr);

    const json::Value* tidemark = resolved->get("910001");
    ASSERT_NE(tidemark, nullptr);
    EXPECT_EQ(tidemark->get("file")->as_safe_integer(), 5100012);
    EXPECT_EQ(tidemark->get("version")->as_str(), "2.4.0");
    EXPECT_EQ(*tidemark->get("requires"), json::Value(json::Array{910002}));
    EXPECT_EQ(tidemark->get("beta")->as_bool(), false);
    std::vector<std::string> folders;
    for (const auto& m : *tidemark->get("modules")->as_array()) {
        folders.emplace_back(*m.get("name")->as_str());
        EXPECT_TRUE(m.get("fingerprint")->as_safe_integer().has_value());
    }
    EXPECT_EQ(folders, (std::vector<std::string>{"Tidemark", "Tidemark_Options"}));
    // The manual project and an unknown one are answered, not left out.
    EXPECT_EQ(resolved->get("910003")->get("manual")->as_str(), "distribution_off");
    EXPECT_EQ(resolved->get("910003")->get("page")->as_str(), "https://www.curseforge.com/wow/addons/waystone");
    EXPECT_EQ(resolved->get("42")->get("manual")->as_str(), "not_available");

    auto file = catalog.Get("/v1/curseforge/files/910001/5100012?flavor=forever", bearer);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->status, 200);
    EXPECT_EQ(static_cast<std::int64_t>(file->body.size()), tidemark->get("size")->as_safe_integer());
    veskarn_test::TempDir dir;
    veskarn_test::write_file(dir / "file.zip", file->body);
    std::filesystem::create_directory(dir / "out");
    auto extracted = veskarn_core::archive::extract_within(dir / "file.zip", dir / "out", veskarn_catalog_test::policy(),
                                                           20'000, 1'073'741'824);
    ASSERT_TRUE(extracted.has_value());
    EXPECT_EQ(*extracted, folders);

    // An older file is still served; a file of another project is not.
    EXPECT_EQ(catalog.Get("/v1/curseforge/files/910001/5100011?flavor=retail", bearer)->status, 200);
    EXPECT_EQ(catalog.Get("/v1/curseforge/files/910002/5100012?flavor=retail", bearer)->status, 404);
}

TEST_F(CurseForge, AFolderFingerprintFindsItsFile) {
#if !__has_include("curseforge.hpp")
    GTEST_SKIP() << "the demo data is fingerprinted with the core's fingerprint module, not in this build";
#endif
    const json::Value latest = get_json("/v1/curseforge/latest/retail?projects=910002");
    const auto fingerprint =
        *(*latest.get("resolved")->get("910002")->get("modules")->as_array())[0].get("fingerprint")->as_safe_integer();
    const json::Value matches = [&] {
        auto answer = catalog.Post("/v1/curseforge/fingerprints", bearer,
                                   "values=" + std::to_string(fingerprint) + ",3", "application/x-www-form-urlencoded");
        return json::parse(answer->body).value_or(nullptr);
    }();
    const json::Value* found = matches.get("matches")->get(std::to_string(fingerprint));
    ASSERT_NE(found, nullptr);
    ASSERT_GE(found->as_array()->size(), 1u);
    EXPECT_EQ((*found->as_array())[0].get("project")->as_safe_integer(), 910002);
    EXPECT_EQ(*(*found->as_array())[0].get("folders"), json::Value(json::Array{"TidemarkLib"}));
    EXPECT_EQ(*matches.get("matches")->get("3"), json::Value(json::Array{}));
}

TEST_F(CurseForge, NamesIconsAndLinks) {

    const json::Value names = get_json("/v1/curseforge/names?projects=910001,910003,77");
    EXPECT_EQ(*names.get("names"), json::Value(json::Object{{"910001", "Tidemark"}, {"910003", "Waystone"}}));

    auto icon = catalog.Get("/v1/curseforge/icons/910001", bearer);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
    EXPECT_TRUE(icon->body.starts_with("\x89PNG\r\n\x1a\n"));

    struct Link {
        std::string query;
        int status;
        std::string member;  // "project" for a link, "error" for a refusal
        json::Value value;
    };
    for (const Link& l : {Link{"folder=Tidemark_Options&project=910001", 200, "project", 910001},
                          Link{"folder=TidemarkLib&slug=tidemark-lib", 200, "project", 910002},
                          Link{"folder=Tidemark&project=910002", 422, "error", "link_folder_missing"},
                          Link{"folder=Waystone&slug=waystone", 409, "error", "link_distribution_off"},
                          Link{"folder=X&slug=no-such-addon", 404, "error", "link_not_found"},
                          Link{"folder=X&project=1&slug=x", 400, "error", "link_input"}}) {
        SCOPED_TRACE(l.query);
        const json::Value answer = get_json("/v1/curseforge/link/retail?" + l.query, l.status);
        ASSERT_NE(answer.get(l.member), nullptr);
        EXPECT_EQ(*answer.get(l.member), l.value);
    }
}

}  // namespace
