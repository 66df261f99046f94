/*
 * Builds protobuf wire bytes by hand and checks two layers of reading. The lower one, fields(),
 * splits a message into numbered fields and gives no list at all when any byte is malformed. The
 * upper one, wow_installs(), picks the records whose code starts with "wow" and keeps their order.
 * Damage inside one record costs that record alone, while damage at the top level, or too large a
 * database, empties the whole result.
 */
#include "product_db.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pdb = veskarn_core::product_db;

namespace {

using veskarn_test::bytes_field;
using veskarn_test::key;
using veskarn_test::varint;
using veskarn_test::varint_field;

// One top-level field 1 that holds the code in field 2 and, nested in field 3, the path in field
// 1. The varint field 7 comes before the path, so the reader has to step over a field it does not
// need.
std::string record(const std::string& code, const std::string& path) {
    return bytes_field(1, bytes_field(2, code) + bytes_field(3, varint_field(7, 1) + bytes_field(1, path)));
}

// The span refers to the string's own bytes, so the string must outlive its use.
std::span<const std::byte> view(const std::string& s) { return std::as_bytes(std::span(s)); }

// Callers pass temporaries and look at the result afterwards, so each install must own its text.
std::vector<pdb::WowInstall> installs(const std::string& s) { return pdb::wow_installs(view(s)); }

}  // namespace

TEST(ProductDbFields, ReadsEveryWireTypeAndKeepsOnlyPayloadsOfLengthDelimited) {
    // Five fields covering the four wire types that are accepted. A fixed64 takes exactly 8 bytes
    // and a fixed32 exactly 4; a wrong step over either would misread the fields behind it.
    const std::string msg = varint_field(1, 300) + key(2, 1) + std::string(8, 'x') + key(3, 5) + std::string(4, 'y') +
                            bytes_field(4, "abc") + varint_field(0, 1);
    auto f = pdb::fields(view(msg));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 5u);
    EXPECT_EQ((*f)[0].number, 1u);
    EXPECT_FALSE((*f)[0].payload);
    EXPECT_FALSE((*f)[1].payload);
    EXPECT_FALSE((*f)[2].payload);
    ASSERT_TRUE((*f)[3].payload);
    // The payload holds the content alone, without the key and the length in front of it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*f)[3].payload->data()), (*f)[3].payload->size()), "abc");
    EXPECT_EQ((*f)[4].number, 0u);  // field number 0 is not refused
    // An empty message is valid and has no fields, unlike a malformed one, which gives no list.
    EXPECT_TRUE(pdb::fields({}) && pdb::fields({})->empty());
}

TEST(ProductDbFields, MalformedBytesGiveNoListAtAll) {
    const std::string good = bytes_field(1, "x");
    const struct {
        const char* name;
        // Each row starts with a readable field, so a reader that returned what it had so far
        // would fail. In the last row the length is UINT64_MAX: added to the position it wraps
        // round to just before it, so a bounds check made by addition would let it through.
        std::string bytes;
    } cases[] = {
        {"varint runs past the end", good + "\x80"},
        {"ten-byte varint still continues", good + key(1, 0) + std::string(10, '\xff') + "\x01"},
        {"group start", good + key(1, 3)},
        {"group end", good + key(1, 4)},
        {"wire type 6", good + key(1, 6)},
        {"wire type 7", good + key(1, 7)},
        {"fixed64 cut short", good + key(1, 1) + "1234567"},
        {"fixed32 cut short", good + key(1, 5) + "123"},
        {"length past the end", good + key(1, 2) + varint(5) + "abcd"},
        {"length that overflows", good + key(1, 2) + varint(UINT64_MAX) + "a"},
    };
    for (const auto& c : cases) EXPECT_FALSE(pdb::fields(view(c.bytes))) << c.name;
}

// Nine bytes carry 9 x 7 = 63 bits, and the tenth has room for one more. Its clear top bit ends
// the number here, whereas a tenth byte of 0xff asks for an eleventh and is refused.
TEST(ProductDbFields, TenByteVarintDropsBitsPastTheSixtyFourth) {
    // 0xff x9 then 0x7f: all 64 bits set plus bits beyond, which are dropped.
    const std::string msg = key(1, 0) + std::string(9, '\xff') + "\x7f";
    auto f = pdb::fields(view(msg));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 1u);
}

TEST(ProductDbInstalls, ReadsWowRecordsInOrderAndSkipsOthers) {
    // Unrelated fields and another product's record lie between the matches, so order and
    // filtering are tested together. A longer code such as "wowf" counts too, since the prefix
    // decides.
    const std::string db = record("wow", "/Applications/World of Warcraft") + varint_field(2, 9) +
                           record("agent", "/Applications/Agent") + record("wowf", "/Games/WoW") +
                           record("wow_classic_beta", "/Games/WoW") + bytes_field(5, "ignored");
    auto got = installs(db);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (pdb::WowInstall{"wow", "/Applications/World of Warcraft"}));
    EXPECT_EQ(got[1], (pdb::WowInstall{"wowf", "/Games/WoW"}));
    EXPECT_EQ(got[2], (pdb::WowInstall{"wow_classic_beta", "/Games/WoW"}));  // duplicates stay
}

TEST(ProductDbInstalls, SkipsRecordsThatCannotBeRead) {
    const std::string good = record("wow", "/ok");
    const struct {
        const char* name;
        // Each record is well framed from the outside, so the top level stays readable and only
        // its content is at fault. In the row with two fields 2, the first one decides, although a
        // usable code follows it.
        std::string record;
    } cases[] = {
        {"code with a NUL", record(std::string("wo\0w", 4), "/a")},
        {"code not starting with wow", record("wo", "/a")},
        {"code not UTF-8", record("wow\xff", "/a")},
        {"relative path", record("wow", "Games/WoW")},
        {"empty path", record("wow", "")},
        {"path with a NUL", record("wow", std::string("/a\0b", 4))},
        {"first field 2 is a varint", bytes_field(1, varint_field(2, 1) + bytes_field(2, "wow") +
                                                          bytes_field(3, bytes_field(1, "/a")))},
        {"location unreadable", bytes_field(1, bytes_field(2, "wow") + bytes_field(3, "\x80"))},
        {"record unreadable", bytes_field(1, "\x0b")},
        {"no location", bytes_field(1, bytes_field(2, "wow"))},
    };
    for (const auto& c : cases) {
        // The good record comes after the bad one: stopping at the bad record would give no
        // install, and letting it through would give two.
        auto got = installs(c.record + good);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].path, "/ok") << c.name;
    }
}

TEST(ProductDbInstalls, WholeDatabaseRefusedWhenMalformedOrTooLarge) {
    const std::string good = record("wow", "/ok");
    EXPECT_TRUE(installs("").empty());
    EXPECT_TRUE(installs(good + "\x80").empty());  // ends inside a varint
    EXPECT_TRUE(installs(good + key(9, 3)).empty());  // group wire type
    EXPECT_TRUE(installs(good + key(9, 2) + varint(100)).empty());  // length past the end

    std::string exact = good + key(9, 2);
    // Bytes in use before the filler's length is written: the good record and the key of field 9.
    std::size_t header = exact.size();
    // Build a database of exactly the limit and one a byte over it.
    for (std::size_t len_bytes = 1; len_bytes <= 3; ++len_bytes) {
        // The length prefix takes space itself, so its size and the payload's size depend on each
        // other. Each try assumes a prefix size and keeps the payload only if its length really
        // encodes in that many bytes; for example, two bytes reach up to 16383.
        std::size_t payload = pdb::max_bytes - header - len_bytes;
        if (varint(payload).size() == len_bytes) {
            exact += varint(payload) + std::string(payload, 'p');
            break;
        }
    }
    // Guards the construction: if no prefix size fitted, the database would fall short of the
    // limit and the next check would prove nothing about it.
    ASSERT_EQ(exact.size(), pdb::max_bytes);
    EXPECT_EQ(installs(exact).size(), 1u);
    EXPECT_TRUE(installs(exact + varint_field(9, 0).substr(0, 1)).empty());
}
