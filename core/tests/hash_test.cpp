/*
 * Checks the SHA-256 helpers against fixed digests and against libsodium, and the hex writer and
 * parser against each other. A StreamingHash is built with the digest and size it should end at,
 * fed through update in pieces, and used up by finish, which must be called on a moved object.
 * finish gives the digest and size, or an error telling a wrong size from a wrong digest.
 */
#include "hash.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace hash = veskarn_core::hash;

namespace {

// The digest of no bytes at all; the empty download test parses it back as its expected value.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(hash::sha256_hex(std::string_view{}), kEmptyDigest);
    EXPECT_EQ(hash::sha256_hex(std::string_view{"abc"}), kAbcDigest);
    // Two blocks: the padding must spill into a second block.
    EXPECT_EQ(hash::sha256_hex(std::string_view{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"}),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
    // 0x00 and 0x0f show that leading zeros are kept, so the text has two digits for each byte.
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hash::hex(bytes), "000fa0ff");
    EXPECT_EQ(hash::hex(std::span<const std::uint8_t>{}), "");
}

TEST(ParseSha256, RoundTripsEveryWrittenDigest) {
    for (std::string input : {"", "abc", "\x00\xff", "a longer text of several words"}) {
        const auto parsed = hash::parse_sha256(hash::sha256_hex(input));
        ASSERT_TRUE(parsed.has_value()) << input;
        EXPECT_EQ(*parsed, hash::sha256(input));
    }
}

TEST(ParseSha256, RefusesEveryOtherShape) {
    const std::string good(kAbcDigest);
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string one_upper = good;
    one_upper[1] = 'A';  // 'a' in the second place
    std::string plus = good;
    // The length stays 64, so the digit check alone has to refuse the sign.
    plus[10] = '+';
    std::string blank = good;
    blank[63] = ' ';
    // 62 digits and a two-byte character make 64 bytes, so a length check alone would let this
    // through.
    std::string non_ascii = good.substr(0, 62) + "\xc3\xa9";
    const std::string cases[] = {upper, one_upper, good.substr(0, 63), good + "0", plus, blank, non_ascii,
                                 " " + good.substr(1), "-" + good.substr(1), ""};
    for (const auto& text : cases) EXPECT_FALSE(hash::parse_sha256(text).has_value()) << text;
}

TEST(StreamingHash, ShortInputIsASizeMismatchEvenWhenTheDigestMatches) {
    const std::string nine = "123456789";
    // The digest belongs to the nine bytes that are fed, while the size asks for ten; the size
    // must therefore be judged before the digest.
    hash::StreamingHash h(hash::sha256(nine), 10);
    h.update(nine);
    EXPECT_EQ(h.counted(), 9u);
    const auto result = std::move(h).finish();
    ASSERT_FALSE(result.has_value());
    const auto* size = std::get_if<hash::StreamingHash::SizeMismatch>(&result.error());
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->expected, 10u);
    EXPECT_EQ(size->counted, 9u);
}

TEST(StreamingHash, OneChangedByteIsADigestMismatch) {
    const std::string ten = "0123456789";
    std::string changed = ten;
    // Turns '5' into '4' and keeps ten bytes, so the size check passes and the digest decides.
    changed[5] ^= 1;
    hash::StreamingHash h(hash::sha256(ten), 10);
    h.update(changed.substr(0, 3));
    h.update(changed.substr(3));
    const auto result = std::move(h).finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<hash::StreamingHash::DigestMismatch>(result.error()));
}

TEST(StreamingHash, ChunkedInputMatchesTheWholeDigest) {
    std::string data;
    // The cast keeps the low eight bits; as 7 is odd, 256 steps run through every byte value.
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
    hash::StreamingHash h(hash::sha256(data), data.size());
    // Pieces of 61 bytes do not line up with the 64-byte blocks, so block ends fall inside pieces;
    // the seventeenth piece holds the last 24 bytes.
    for (std::size_t at = 0; at < data.size(); at += 61) h.update(std::string_view(data).substr(at, 61));
    const auto result = std::move(h).finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->digest, hash::sha256(data));
    EXPECT_EQ(result->size, data.size());
}

// The digest agrees with libsodium's independent SHA-256 at every length around the block size
// and its padding boundary, in one piece and streamed.
TEST(Sha256, AgreesWithAnIndependentImplementation) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 31 + 7));
    for (std::size_t length = 0; length <= data.size(); ++length) {
        const std::string_view part = std::string_view(data).substr(0, length);
        hash::Digest expected;
        crypto_hash_sha256(expected.data(), reinterpret_cast<const unsigned char*>(part.data()), part.size());
        EXPECT_EQ(hash::sha256(part), expected) << length;
        hash::StreamingHash h(expected, length);
        // At length 200 this feeds 66 bytes, so the copy below is taken two bytes into the second
        // block.
        h.update(part.substr(0, length / 3));
        hash::StreamingHash copy = h;  // a copy carries the state so far
        h.update(part.substr(length / 3));
        // Both objects get the same remainder; if they shared state, it would be counted twice and
        // finish would fail.
        copy.update(part.substr(length / 3));
        EXPECT_TRUE(std::move(h).finish().has_value()) << length;
        hash::StreamingHash moved = std::move(copy);
        EXPECT_TRUE(std::move(moved).finish().has_value()) << length;
    }
}

TEST(StreamingHash, EmptyDownloadOfTheEmptyDigest) {
    // No update call follows: finish must work on an object that was never fed.
    hash::StreamingHash h(*hash::parse_sha256(kEmptyDigest), 0);
    const auto result = std::move(h).finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(hash::hex(result->digest), kEmptyDigest);
    EXPECT_EQ(result->size, 0u);
}
