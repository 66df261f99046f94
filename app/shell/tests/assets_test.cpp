/*
 * Checks the embedded asset tables and the Brotli decoder behind them: file contents, exact
 * lookup, the hash sources for page policies, and whole, shortened and garbage streams. The helper
 * read loads a file from disk and source_of computes its hash source with OpenSSL, so the expected
 * values are worked out independently of the table under test. The tests share only the page
 * directory; each builds the tables it needs.
 */
#include "assets.hpp"

#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using veskarn_ui::assets::HashKind;
using veskarn_ui::assets::Table;
namespace generated = veskarn_ui::assets::generated;

namespace {
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string source_of(const std::string& text) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    unsigned char b64[64];
    // A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock adds a NUL, so 45 of the 64
    // bytes are used; m leaves the NUL out.
    int m = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(m)) + "'";
}

const std::filesystem::path page = VESKARN_TEST_PAGE_DIR;
}  // namespace

TEST(Assets, EveryFileComesBackByteForByte) {
    Table table(generated::main_page);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(page)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string path = "/" + std::filesystem::relative(entry.path(), page).generic_string();
        auto got = table.get(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(*got, read(entry.path())) << path;
    }
    // The loop proves that no file is missing from the table; the equal count proves that the
    // table holds no entry without a file.
    EXPECT_EQ(table.iterate().size(), static_cast<std::size_t>(files));
}

TEST(Assets, LookupIsExactFromThePageRoot) {
    Table table(generated::main_page);
    // The leading slash may be left out. The lookups below show that case, the full name and the
    // end of the path must match, and that a directory is no entry.
    EXPECT_EQ(table.get("index.html"), table.get("/index.html"));
    EXPECT_FALSE(table.get("/Index.html"));
    EXPECT_FALSE(table.get("/index.htm"));
    EXPECT_FALSE(table.get("/index.html/"));
    EXPECT_FALSE(table.get(""));
    EXPECT_FALSE(table.get("/assets"));
}

TEST(Assets, PageHashesAreTheScriptFilesAndInlineScripts) {
    Table table(generated::main_page);
    auto hashes = table.hashes_for("/index.html");
    // The script file, then the skeleton's one inline script.
    ASSERT_EQ(hashes.size(), 2u);
    // The view points into the temporary string from source_of, which lives until the comparison
    // is done; a pair kept in a variable would be left dangling.
    EXPECT_EQ(hashes[0], std::pair(HashKind::script, std::string_view(source_of(read(page / "assets/test.js")))));
    EXPECT_EQ(hashes[1], std::pair(HashKind::script, std::string_view(source_of("window.__hashedRan = true;"))));
    // The opening quote and "sha256-" take 8 characters, the base64 digest 44 and the closing
    // quote 1, which makes 53.
    for (const auto& [kind, source] : hashes) EXPECT_EQ(source.size(), 53u);
    // Another page of the table gets the global list only.
    EXPECT_EQ(table.hashes_for("/assets/test.css").size(), 1u);
    EXPECT_EQ(table.hashes_for("index.html"), hashes);
}

TEST(Assets, TheTwoTablesShareNamesButNeverContent) {
    Table main(generated::main_page), frame(generated::isolation_frame);
    auto a = main.get("/index.html"), b = frame.get("/index.html");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_NE(b->find("__VESKARN_ISOLATION_HOOK__"), std::string::npos);
    auto hook = frame.get("/index.js");
    ASSERT_TRUE(hook);
    EXPECT_NE(b->find(*hook), std::string::npos) << "the frame page carries the hook inline";
    auto hashes = frame.hashes_for("/index.html");
    ASSERT_EQ(hashes.size(), 4u);  // the hook, the hidden-frame style, the page's two inline scripts
    EXPECT_EQ(hashes[0], std::pair(HashKind::script, std::string_view(source_of(*hook))));
    EXPECT_EQ(hashes[1].first, HashKind::style);
    // The same hash as at index 0: the hook counts once as a script file and once as an inline
    // script, and the list keeps both.
    EXPECT_EQ(hashes[3], std::pair(HashKind::script, std::string_view(source_of(*hook))));
}

TEST(Assets, ACorruptOrTruncatedStreamIsMissing) {
    Table table(generated::main_page);
    auto stored = table.iterate().front().second;
    std::vector<unsigned char> bytes(stored.begin(), stored.end());
    EXPECT_TRUE(veskarn_ui::assets::decompress(bytes));
    // One missing byte must give no result at all, not the part decoded so far.
    EXPECT_FALSE(veskarn_ui::assets::decompress(std::span(bytes).first(bytes.size() - 1)));
    EXPECT_FALSE(veskarn_ui::assets::decompress({}));
    std::vector<unsigned char> garbage(100, 0xff);
    EXPECT_FALSE(veskarn_ui::assets::decompress(garbage));
}

TEST(Assets, StreamsOfManyPiecesDecodeWhole) {
    // Far above one 4,096-byte piece in and out, like the page's fonts and licences module.
    std::string plain;
    // The multiplication scatters the numbers so that the text does not compress away to a single
    // piece. i ends near 120,000, and the product, about 950 million, still fits an int.
    for (int i = 0; plain.size() < 700'000; ++i) plain += std::to_string(i * 7919 % 100003) + (i % 13 ? "," : "\n");
    // The fastest and the densest Brotli settings, which give streams of quite different sizes for
    // the same text.
    for (int quality : {0, 11}) {
        std::vector<std::uint8_t> stored(BrotliEncoderMaxCompressedSize(plain.size()));
        std::size_t size = stored.size();
        // size goes in as the buffer's capacity and comes back as the encoded length, which the
        // resize below relies on.
        ASSERT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size, stored.data()));
        stored.resize(size);
        ASSERT_GT(stored.size(), 4096u);
        EXPECT_EQ(veskarn_ui::assets::decompress(stored), plain) << quality;
        EXPECT_FALSE(veskarn_ui::assets::decompress(std::span(stored).first(stored.size() - 4096))) << quality;
    }
}
