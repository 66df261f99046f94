/*
 * Checks at compile time that the secret types can't be printed or turned into strings, and at run
 * time that their memory is zeroed before it is freed. The SecretMemory fixture swaps the memory
 * hooks behind SecretBuffer for Watch, which records returned allocations and whether they still
 * held non-zero bytes. Test bodies look at sizes and counts, while TearDown judges the wiping once
 * the body's buffers are gone. The plain TEST cases at the end run without these hooks and cover
 * string wiping, parsing, generation and random ids.
 */
#include "secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <cstring>
#include <new>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace secret = veskarn_core::secret;
using secret::Secret;
using secret::SecretBuffer;

// A secret has no printed form and never turns into a std::string on its own: these
// must stay false, so an accidental operator<< or conversion breaks the build.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };
template <class T>
concept WideStreamable = requires(std::wostream& out, const T& value) { out << value; };

// An implicit conversion to something printable, such as bool or const char*, would also make out
// << value compile, so these four asserts catch more than a declared operator<<.
static_assert(!Streamable<Secret>);
static_assert(!Streamable<SecretBuffer>);
static_assert(!WideStreamable<Secret>);
static_assert(!WideStreamable<SecretBuffer>);
static_assert(!std::is_convertible_v<const Secret&, std::string>);
static_assert(!std::is_convertible_v<const SecretBuffer&, std::string>);
// is_convertible looks at implicit conversions alone; is_constructible also covers the explicit
// form std::string(value), so even a deliberate cast must not compile.
static_assert(!std::is_constructible_v<std::string, const Secret&>);
static_assert(!std::is_constructible_v<std::string, const SecretBuffer&>);
static_assert(!std::is_convertible_v<const Secret&, std::string_view>);
static_assert(!std::is_convertible_v<const SecretBuffer&, std::string_view>);
static_assert(!std::is_constructible_v<std::string_view, const Secret&>);
static_assert(!std::is_convertible_v<const Secret&, const char*>);
static_assert(!std::is_convertible_v<const SecretBuffer&, const char*>);
// Only the checking constructors make a Secret.
static_assert(!std::is_constructible_v<Secret, std::string>);
// A private constructor counts as not constructible from here, so Secret can still have one for
// its own use; the tests get their first Secret from parse, from_stored or generate, whose results
// have to be checked before use.
static_assert(!std::is_constructible_v<Secret, SecretBuffer>);
static_assert(!std::is_default_constructible_v<Secret>);
static_assert(std::is_copy_constructible_v<Secret>);
// A plain copy into a string never happens by accident.
static_assert(!std::is_convertible_v<std::string_view, SecretBuffer>);

namespace {

// Mixes both letter cases, digits, - and _, so accepting it shows that each of these groups is
// allowed.
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";  // 43
static_assert(kToken.size() == 43);

// Watches every allocation of SecretBuffer: fresh memory is filled with a marker so spare
// capacity holds something to wipe, and memory coming back must be all zeros.
struct Watch {
    static inline std::vector<std::size_t> released;  // the sizes of returned allocations
    static inline std::size_t dirty = 0;              // returned allocations with any non-zero byte
    // Allocations handed out minus those returned. It is unsigned, so returning memory that Watch
    // didn't hand out would wrap it to a huge number and fail the zero check in TearDown.
    static inline std::size_t live = 0;

    static void* allocate(std::size_t bytes) {
        void* p = ::operator new(bytes);
        std::memset(p, 0xA5, bytes);
        ++live;
        return p;
    }
    // bytes comes from the caller, so the scan covers the whole allocation only if the buffer
    // passes its full capacity and not its text length; tests that compare released sizes check
    // this. The scan must run before the delete, since reading freed memory is undefined.
    static void release(void* p, std::size_t bytes) noexcept {
        const auto* b = static_cast<const unsigned char*>(p);
        if (std::any_of(b, b + bytes, [](unsigned char c) { return c != 0; })) ++dirty;
        released.push_back(bytes);
        --live;
        ::operator delete(p);
    }
};

class SecretMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // The counters are static and survive from one test to the next, so they start from zero
        // before the hooks go in.
        Watch::released.clear();
        Watch::dirty = 0;
        Watch::live = 0;
        // set_memory returns the hooks it replaces; TearDown puts them back for tests outside this
        // fixture.
        previous_ = secret::testing::set_memory({&Watch::allocate, &Watch::release});
    }
    void TearDown() override {
        // The test body has returned by now, so its local buffers are destroyed and live has to be
        // zero. A buffer that outlived the body would still be counted in live.
        secret::testing::set_memory(previous_);
        EXPECT_EQ(Watch::dirty, 0u) << "memory went back with secret bytes in it";
        EXPECT_EQ(Watch::live, 0u);
    }

private:
    secret::testing::Memory previous_{};
};

}  // namespace

TEST_F(SecretMemory, DestructionWipesTheWholeAllocation) {
    {
        // The inner scope ends b before the counts are read. Reserving 100 bytes up front leaves
        // room for the 11 bytes of text, so one allocation is made and one goes back.
        SecretBuffer b;
        b.reserve(100);
        b.append("token-bytes");
        ASSERT_EQ(b.capacity(), 100u);  // 89 bytes of spare capacity still hold the marker
    }
    ASSERT_EQ(Watch::released.size(), 1u);
    EXPECT_EQ(Watch::released[0], 100u);
}

TEST_F(SecretMemory, ReassignmentWipesTheReplacedBuffer) {
    SecretBuffer b;
    b.reserve(64);
    b.append("first secret");
    SecretBuffer other("second");
    b = other;  // copy
    EXPECT_EQ(b.expose(), "second");
    // The one returned allocation is b's old 64 bytes; other still holds its own.
    EXPECT_EQ(Watch::released.size(), 1u);
    b = SecretBuffer("third");  // move
    EXPECT_EQ(b.expose(), "third");
    // The temporary's allocation becomes b's, so only the buffer with "second" goes back; a move
    // that copied would add a third release.
    EXPECT_EQ(Watch::released.size(), 2u);
    b = std::move(b);  // self-move keeps the content
    EXPECT_EQ(b.expose(), "third");
}

TEST_F(SecretMemory, GrowthWipesTheOutgrownBuffer) {
    SecretBuffer b;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        b.push_back(static_cast<char>('a' + i % 26));
        expected.push_back(static_cast<char>('a' + i % 26));
    }
    EXPECT_EQ(b.expose(), expected);
    // b is still alive here, so growth alone accounts for these releases.
    EXPECT_GE(Watch::released.size(), 2u);  // outgrown buffers went back, wiped
}

TEST_F(SecretMemory, AppendingItsOwnBytesWhileGrowing) {
    // expose() views b's own allocation, so append must copy the bytes before the old memory is
    // wiped and returned. Six doublings take 10 bytes to 10 * 64 = 640, and the last ten must
    // still be the digits.
    SecretBuffer b("0123456789");
    for (int i = 0; i < 6; ++i) b.append(b.expose());  // each round outgrows the allocation
    EXPECT_EQ(b.size(), 640u);
    EXPECT_EQ(b.expose().substr(630), "0123456789");
}

TEST_F(SecretMemory, ClearZeroesButKeepsTheAllocation) {
    SecretBuffer b("abcdef");
    // The pointer can be read after clear() because the allocation is kept, which the capacity
    // check and the empty release list confirm.
    const char* before = b.data();
    const std::size_t capacity = b.capacity();
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), capacity);
    EXPECT_TRUE(std::all_of(before, before + capacity, [](char c) { return c == 0; }));
    EXPECT_TRUE(Watch::released.empty());
}

TEST_F(SecretMemory, CopiesOfASecretAreIndependentAndEachIsWiped) {
    {
        auto s = Secret::parse(SecretBuffer(kToken));
        ASSERT_TRUE(s.has_value());
        Secret copy = *s;
        EXPECT_NE(copy.expose().data(), s->expose().data());
        EXPECT_EQ(copy.expose(), kToken);
        s.reset();
        EXPECT_EQ(copy.expose(), kToken);
    }
    // One release for s and one for copy: parse took over the buffer it was given, so no third
    // allocation came back.
    EXPECT_EQ(Watch::released.size(), 2u);
}

TEST_F(SecretMemory, SecretReassignmentWipesTheOldToken) {
    auto a = Secret::parse(SecretBuffer(kToken));
    auto b = Secret::generate();
    ASSERT_TRUE(a && b);
    *a = *b;
    EXPECT_EQ(a->expose(), b->expose());
    EXPECT_EQ(Watch::released.size(), 1u);
}

TEST_F(SecretMemory, RefusedTextsAreWiped) {
    const std::string refused[] = {
        std::string(kToken.substr(0, 42)),           // 42
        std::string(kToken) + "a",                   // 44
        std::string(kToken.substr(0, 42)) + "+",     // standard base64 letter
        std::string(kToken.substr(0, 42)) + "/",
        std::string(kToken.substr(0, 42)) + "=",
        std::string(kToken.substr(0, 42)) + " ",
        std::string(kToken.substr(0, 41)) + "\xc3\xa9",  // 43 bytes, non-ASCII
        std::string(kToken.substr(0, 42)) + '\0',
        "",
    };
    for (const auto& text : refused) {
        Watch::released.clear();
        SecretBuffer buffer(text);
        // A capacity of 128 marks this allocation, since no refused text is that long. buffer is
        // still in scope at the checks below, so parse itself must have given the memory back.
        buffer.reserve(128);
        EXPECT_FALSE(Secret::parse(std::move(buffer)).has_value()) << text;
        // Everything went back (wiped, which TearDown checks) before parse returned.
        EXPECT_EQ(Watch::live, 0u) << text;
        EXPECT_EQ(Watch::released.back(), 128u) << text;
    }
}

TEST_F(SecretMemory, FromStoredWipesItsInputInEveryCase) {
    const struct {
        std::string stored;
        bool accepted;
    } cases[] = {
        {std::string(kToken), true},
        {std::string(kToken) + "\n", false},
        {std::string(kToken.substr(0, 42)) + "\xff", false},  // not UTF-8
        {"\xc3\x28", false},
    };
    for (const auto& c : cases) {
        Watch::released.clear();
        SecretBuffer input(c.stored);
        // 65 exceeds the longest input here, 44 bytes, and so tags the input's allocation. On
        // acceptance s is still alive during the search below, so finding 65 shows that the token
        // lives in another allocation.
        input.reserve(65);
        std::optional<Secret> s = Secret::from_stored(std::move(input));
        EXPECT_EQ(s.has_value(), c.accepted);
        if (s) {
            EXPECT_EQ(s->expose(), kToken);
        }
        // The input's allocation (65 bytes) is back, wiped, before from_stored returned.
        EXPECT_NE(std::find(Watch::released.begin(), Watch::released.end(), 65u), Watch::released.end());
        EXPECT_TRUE(input.empty());
    }
}

TEST(Wipe, ZeroesAStringsWholeBuffer) {
    std::string text(100, 'x');
    text.resize(10);  // 90 bytes of old content stay behind in the capacity
    const std::size_t capacity = text.capacity();
    secret::wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.capacity(), capacity);
    text.resize(capacity);  // the bytes are ours again; they must read as zeros
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == 0; }));
}

TEST(Wipe, ParseFromAStringWipesIt) {
    std::string good(kToken);
    std::string bad(kToken.substr(0, 40));
    // One text is accepted and one refused, because parse has to empty its source either way.
    EXPECT_TRUE(Secret::parse(std::move(good)).has_value());
    EXPECT_FALSE(Secret::parse(std::move(bad)).has_value());
    for (std::string* s : {&good, &bad}) {
        EXPECT_TRUE(s->empty());
        const std::size_t capacity = s->capacity();
        s->resize(capacity);
        EXPECT_TRUE(std::all_of(s->begin(), s->end(), [](char c) { return c == 0; }));
    }
}

TEST(Secret, ParseKeepsTheTextUnchanged) {
    auto s = Secret::parse(SecretBuffer(kToken));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->expose(), kToken);
    // The space replaces the first letter, so the length is still 43 and the refusal is about the
    // character: parse doesn't trim.
    EXPECT_FALSE(Secret::parse(SecretBuffer(" " + std::string(kToken.substr(1)))).has_value());
}

TEST(Secret, GenerateGivesDistinctUrlSafeTexts) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto s = Secret::generate();
        ASSERT_TRUE(s.has_value());
        // text views the token inside s, which dies at the end of the round, so the set stores its
        // own copy.
        const std::string_view text = s->expose();
        ASSERT_EQ(text.size(), 43u);
        for (char c : text)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << text;
        EXPECT_EQ(text.find('='), std::string_view::npos);
        seen.emplace(text);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomIdHex, EightLowerCaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = secret::random_id_hex();
        ASSERT_TRUE(id.has_value());
        ASSERT_EQ(id->size(), 8u);
        for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
        seen.insert(*id);
    }
    EXPECT_GT(seen.size(), 45u);  // 32 random bits: a repeat in 50 draws is ~1 in 3 million
}
