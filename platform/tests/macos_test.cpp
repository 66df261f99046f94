/*
 * Checks the macOS path policy: which relative paths it accepts, when two spellings count as the
 * same file, and that file metadata does not make it refuse. Paths go through RelPath::parse
 * before check(), while same_file_key() takes plain text.
 */
#include "macos.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using veskarn_core::paths::RelPath;
using veskarn_platform::macos::path_policy::MacPathPolicy;

TEST(MacPathPolicy, ChecksEveryNameWithTheWindowsRules) {
    const MacPathPolicy mac;
    EXPECT_EQ(mac.name(), "macOS");
    EXPECT_EQ(mac.check(*RelPath::parse("Interface/AddOns/MyAddon/MyAddon.toc")), std::nullopt);
    EXPECT_EQ(mac.check(*RelPath::parse("fine/na:me")), "a name holds a character Windows forbids");
    EXPECT_EQ(mac.check(*RelPath::parse("nul/x.")), "a name is a reserved device name");  // first name decides
    EXPECT_EQ(mac.check(*RelPath::parse("a/PROGRA~1")),
              "a name has the form of a short (8.3) name, which can stand for another file");
}

// Equal keys mean that two spellings would meet in one file, so the tests compare keys with each
// other and pin the upper-case form only once.
TEST(MacPathPolicy, SameFileKeyIgnoresCaseAndNormalisation) {
    const MacPathPolicy mac;
    EXPECT_EQ(mac.same_file_key("readme.TXT"), mac.same_file_key("README.txt"));
    EXPECT_EQ(mac.same_file_key("caf\u00e9"), mac.same_file_key("cafe\u0301"));
    EXPECT_EQ(mac.same_file_key("Caf\u00c9/x"), mac.same_file_key("cafe\u0301/X"));
    // The sharp s is not expanded to SS, so these names stay apart although they differ only by
    // full case mapping.
    EXPECT_NE(mac.same_file_key("Stra\u00dfe"), mac.same_file_key("STRASSE"));
    EXPECT_NE(mac.same_file_key("a/b"), mac.same_file_key("a\\b"));
    EXPECT_EQ(mac.same_file_key("a/b.lua"), "A/B.LUA");
    // Hangul syllables compose under NFC: the jamo spelling meets the syllable.
    EXPECT_EQ(mac.same_file_key("\u1100\u1161"), mac.same_file_key("\uac00"));
}

TEST(MacPathPolicy, NeverRefusesOnDisk) {
    const MacPathPolicy mac;
    struct stat st {};
    // A symbolic link with all permission bits set is still accepted.
    st.st_mode = S_IFLNK | 0777;
    EXPECT_FALSE(mac.refuses_on_disk(st));
}

}  // namespace
