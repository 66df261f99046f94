/*
 * Checks that open gives back what seal produced under the same key and nonce, and that it names a
 * reason for each refusal. Keys come fresh from new_key, while nonces are fixed patterns. Sealed
 * text is a std::string and passes through bytes to become the vector handed to open.
 */
#include "frame.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace veskarn_ui::frame;

namespace {
// Byte i is i * 3 + 1, cut to eight bits, so twelve bytes run 1, 4, 7 up to 34.
std::vector<std::uint8_t> nonce(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return out;
}
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(FrameCipher, KeysAreFreshAtEachStart) {
    auto a = new_key(), b = new_key();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(FrameCipher, OpensWhatTheFrameSealed) {
    auto key = *new_key();
    auto n = nonce(12);
    std::string args = R"({"flavor":"retail","parts":["keybinds"]})";
    auto sealed = seal(key, n, args);
    EXPECT_EQ(sealed.size(), args.size() + tag_bytes);
    auto opened = open(key, n, bytes(sealed));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, args);
    auto empty = seal(key, n, "");
    // Empty text still seals to a tag, and opening it must give a value holding an empty string,
    // not an error.
    EXPECT_EQ(open(key, n, bytes(empty)), std::string());
}

TEST(FrameCipher, RefusesWhatItCannotTrust) {
    auto key = *new_key();
    auto other = *new_key();
    auto n = nonce(12);
    auto sealed = bytes(seal(key, n, "{}"));
    auto tampered = sealed;
    tampered[0] ^= 1;
    auto bad_tag = sealed;
    bad_tag.back() ^= 0x80;
    // The "another nonce" row seals under twelve bytes of 9 and opens under 1, 4, 7 and so on.
    struct Case {
        const char* name;
        Key key;
        std::vector<std::uint8_t> nonce;
        std::vector<std::uint8_t> data;
        OpenError error;
    } cases[] = {
        {"11-byte nonce", key, nonce(11), sealed, OpenError::nonce_length},
        {"13-byte nonce", key, nonce(13), sealed, OpenError::nonce_length},
        {"empty nonce", key, {}, sealed, OpenError::nonce_length},
        {"another key", other, n, sealed, OpenError::not_authentic},
        {"another nonce", key, nonce(12 + 0), bytes(seal(key, std::vector<std::uint8_t>(12, 9), "{}")), OpenError::not_authentic},
        {"changed ciphertext", key, n, tampered, OpenError::not_authentic},
        {"changed tag", key, n, bad_tag, OpenError::not_authentic},
        {"shorter than a tag", key, n, std::vector<std::uint8_t>(15, 0), OpenError::too_short},
    };
    for (const auto& c : cases) {
        auto r = open(c.key, c.nonce, c.data);
        // Stops before r.error(), which may only be read when open has failed.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}
