/*
 * Checks that the decoder refuses malformed Base64 text and that the encoder writes text the
 * decoder takes back. decode gives an optional, so refused text is nullopt while empty text is an
 * empty byte list. decode_exact gives a bool and fills a caller's array, whose size is the one
 * decoded length it accepts. The tests share no state and can run in any order.
 */
#include "base64.hpp"

#include <gtest/gtest.h>

#include <array>

namespace base64 = veskarn_core::base64;
using Bytes = std::vector<std::uint8_t>;

TEST(Base64, DecodesWholeTextsStrictly) {
    struct Case {
        const char* text;
        base64::Padding padding;
        std::optional<Bytes> bytes;
    };
    const auto required = base64::Padding::Required;
    const auto optional = base64::Padding::Optional;
    // In "AB==" the two symbols are 0 and 1, so their 12 bits hold the byte 0 and then 0001. Those
    // last four bits belong to no byte and must be zero, or several texts would stand for the same
    // byte.
    const Case cases[] = {
        {"", required, Bytes{}},  // empty text: no bytes, without reaching the library with no buffer
        {"", optional, Bytes{}},
        {"AA==", required, Bytes{0}},
        {"AAE=", required, Bytes{0, 1}},
        {"AAEC", required, Bytes{0, 1, 2}},
        {"AA", required, std::nullopt},  // padding missing
        {"AA", optional, Bytes{0}},
        {"AAE", optional, Bytes{0, 1}},
        {"AA==", optional, Bytes{0}},
        {"AB==", required, std::nullopt},  // non-zero trailing bits
        {"AA==AA==", required, std::nullopt},
        {"AAEC ", required, std::nullopt},  // white space is not skipped
        {"AA!C", required, std::nullopt},
        {"AA-_", required, std::nullopt},  // the URL-safe alphabet is another one
        {"=", optional, std::nullopt},
        {"////", required, Bytes{0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) EXPECT_EQ(base64::decode(c.text, c.padding), c.bytes) << '"' << c.text << '"';
}

TEST(Base64, RefusesEveryByteAboveTheAsciiRangeInEveryPosition) {
    // The library alone reads these as "/": "AAA\xff" would decode as "AAA/".
    struct Case {
        std::string text;
        base64::Padding padding;
    };
    const Case texts[] = {
        {"AAEC", base64::Padding::Required},
        {"AA==", base64::Padding::Required},
        {"AAE", base64::Padding::Optional},
        {"AAECAw==", base64::Padding::Optional},
    };
    // 43 symbols carry 258 bits: 32 bytes and two spare zero bits, closed by one padding sign.
    const std::string key_text = std::string(42, 'A') + "A=";
    // The counter is an int because a std::uint8_t would wrap from 0xff to 0 and the loop would
    // not end.
    for (int byte = 0x80; byte <= 0xff; ++byte) {
        for (const auto& c : texts) {
            // The untouched text must decode first, so that a refusal below comes from the
            // replaced byte alone.
            ASSERT_TRUE(base64::decode(c.text, c.padding)) << c.text;
            for (std::size_t at = 0; at < c.text.size(); ++at) {
                auto text = c.text;
                text[at] = static_cast<char>(byte);
                EXPECT_EQ(base64::decode(text, c.padding), std::nullopt) << c.text << " byte " << byte << " at " << at;
            }
        }
        for (std::size_t at = 0; at < key_text.size(); ++at) {
            auto text = key_text;
            text[at] = static_cast<char>(byte);
            std::array<std::uint8_t, 32> key{};
            EXPECT_FALSE(base64::decode_exact(text, key)) << "byte " << byte << " at " << at;
        }
    }
    // A whole text of them, which the library would read as "////".
    EXPECT_EQ(base64::decode("\xe9\xe9\xe9\xe9"), std::nullopt);
}

TEST(Base64, DecodesExactLengthsOnly) {
    std::array<std::uint8_t, 3> three{};
    EXPECT_TRUE(base64::decode_exact("AAEC", three));
    EXPECT_EQ(three, (std::array<std::uint8_t, 3>{0, 1, 2}));
    EXPECT_FALSE(base64::decode_exact("AAE=", three));      // shorter
    EXPECT_FALSE(base64::decode_exact("AAECAw==", three));  // longer
    EXPECT_FALSE(base64::decode_exact("", three));
    std::array<std::uint8_t, 0> none{};
    // An empty text exactly fills an array of size zero, so here decoding nothing is a success.
    EXPECT_TRUE(base64::decode_exact("", none));
    EXPECT_FALSE(base64::decode_exact("AA==", none));
    // A 32-byte key, as the trusted keys write it.
    std::array<std::uint8_t, 32> key{};
    EXPECT_TRUE(base64::decode_exact(std::string(42, 'A') + "A=", key));
    EXPECT_FALSE(base64::decode_exact(std::string(43, 'A'), key));  // unpadded
}

TEST(Base64, EncodesWhatItDecodes) {
    // Lengths 0, 1, 2 and 7 give texts with no, two and one padding signs. The bytes 0xfb 0xff
    // encode as "+/8=", which uses both symbols that are neither letter nor digit.
    for (const Bytes& bytes : {Bytes{}, Bytes{0}, Bytes{0xfb, 0xff}, Bytes{1, 2, 3, 4, 5, 6, 7}}) {
        const auto text = base64::encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64::decode(text), bytes) << text;
    }
    EXPECT_EQ(base64::encode(Bytes{0, 1, 2}), "AAEC");
}
