// A failure of an install names the folder it happened in, end to end against the local catalog
// program.

#include "install_e2e.hpp"

#include "support/files.hpp"

#include <cerrno>
#include <cstring>

namespace {

using namespace install_e2e;
using InstallInPlaceEndToEnd = InstallEndToEnd;

const json::Value* row_of(const json::Value& view, std::string_view key) {
    for (const auto& row : pack_rows(view))
        if (field(row, "key") == key) return &row;
    ADD_FAILURE() << "no row " << key << " in " << view;
    return nullptr;
}

// Tidemark's second folder cannot be changed: the failure names that folder, not the add-on's
// first, so the player clears the right one.
TEST_F(InstallInPlaceEndToEnd, TheFailureNamesTheFolderThatFailed) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = with_tidemark_230();
    ASSERT_FALSE(HasFailure());

    const veskarn_test::Immutable stuck(folder / "Interface" / "AddOns" / "Tidemark_Options");
    if (!stuck.set)
        GTEST_SKIP() << "cannot set a folder immutable here (needs root and a file system that keeps the flag): "
                     << std::strerror(errno);
    const std::string text = h.ok("install_all");
    const auto view = json::parse(text);
    ASSERT_TRUE(view) << text;
    EXPECT_EQ(field(*view, "state"), "install_failed");
    const json::Value* tidemark = row_of(*view, "tidemark");
    ASSERT_NE(tidemark, nullptr);
    EXPECT_EQ(field(*tidemark, "status"), "couldnt_write");
    // The folder is the failure's last member.
    EXPECT_NE(text.find(R"("failure":{"cause":"denied","code":0,"kept":true,"folder":"Tidemark_Options"})"),
              std::string::npos)
        << text;
    // Kept: both folders of 2.3.0 are in place.
    EXPECT_TRUE(fs::is_regular_file(folder / "Interface" / "AddOns" / "Tidemark" / "Tidemark.toc"));
    EXPECT_EQ(addons::record(folder).front().file, 5100011u);
}

}  // namespace
