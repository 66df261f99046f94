// The self-update's install on real folders: the root swapped in by one exchange, a process killed
// at every file-system step of the install and of the roll-back (the install root must still hold
// a program that starts), an update made for another machine refused before anything moves, and
// the order of versions the updater never goes back on.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "updates_self.hpp"

using namespace veskarn_ui::updates;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string instead of raising an error.
// whole_version() relies on this: a missing VERSION or body comes back as "" and fails its
// comparison.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A ustar archive of the files (path → content, executable when the path ends in "veskarn-ui").
std::vector<std::uint8_t> tar(const std::map<std::string, std::string>& files) {
    // Each file becomes a 512-byte header followed by its body padded to whole blocks. The map
    // hands the names over in sorted order. The archive holds no entries for folders, so share and
    // share/deep exist only as parts of file names.
    std::string out;
    for (const auto& [name, body] : files) {
        std::string h(512, '\0');
        // Writes width - 1 octal digits from the right, zero-filled, and leaves the field's last
        // byte as it was. A size of 3000 in the 12-byte field at 124 gives "00000005670" and the
        // NUL already there.
        auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
            for (std::size_t i = width - 1; i-- > 0; v /= 8) h[at + i] = static_cast<char>('0' + v % 8);
        };
        // There is no length check, so a name must fit the 100-byte field that ends where the mode
        // begins.
        std::copy(name.begin(), name.end(), h.begin());
        octal(100, 8, name.ends_with("veskarn-ui") ? 0755 : 0644);
        octal(108, 8, 0);
        octal(116, 8, 0);
        octal(124, 12, body.size());
        octal(136, 12, 0);
        h[156] = '0';
        // The literal is split because "\000" would be read as one octal escape. The explicit
        // length of 8 carries the copy past the embedded NUL, so both the magic and the version
        // "00" are written.
        std::copy_n("ustar\0" "00", 8, h.begin() + 257);
        // The checksum is taken with its own field counted as eight spaces, so the fill has to
        // come after the other fields are written and before the sum.
        std::fill(h.begin() + 148, h.begin() + 156, ' ');
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        // Six digits are enough, since 512 bytes of at most 255 add up to 130560, below 8^6 =
        // 262144. The last two bytes of the field keep their spaces.
        octal(148, 7, sum);
        std::string padded = body;
        // Rounds up to whole blocks: 3000 bytes become 3072, and an empty body stays empty.
        padded.resize((body.size() + 511) / 512 * 512, '\0');
        out += h + padded;
    }
    // Two zero blocks mark the end of the archive.
    out += std::string(1024, '\0');
    return {out.begin(), out.end()};
}

// The program of either version is a real one of this machine, so "starts" means it runs.
const std::string program_bytes = read("/bin/true");

// What a version's root holds.
std::map<std::string, std::string> version_files(const std::string& version) {
    // The program is the same in both versions, while the other three files differ, so a root
    // mixed from two versions shows up when the bodies are compared. The 3000 bytes make one file
    // span several archive blocks.
    return {{"veskarn-ui", program_bytes},
            {"VERSION", version},
            {"share/notes.txt", "notes of " + version},
            {"share/deep/more.txt", std::string(3000, version.back())}};
}

// An ELF header of a 64-bit little-endian program for the machine (EM_AARCH64 is 183).
std::string elf_for(std::uint16_t machine) {
    // Byte 4 is the class (2 for 64-bit) and byte 5 the byte order (1 for little-endian). The
    // tests overwrite these two to get other kinds of program.
    std::string h(64, '\0');
    h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = 2, h[5] = 1, h[6] = 1;
    h[16] = 2;  // ET_EXEC
    // The machine is stored low byte first: 183 becomes b7 00.
    h[18] = static_cast<char>(machine & 0xff), h[19] = static_cast<char>(machine >> 8);
    return h;
}

// Gives each test an install root of 0.1.73 inside its own temporary folder. Install and roll-back
// put their other copies next to the root, in its parent folder, so the tests look there for
// leftovers.
struct SelfInstall : ::testing::Test {
    veskarn_test::TempDir dir;
    // Built from dir, so it has to be declared after it.
    fs::path root = dir.path() / "opt" / "veskarn-ui";

    void SetUp() override { put("0.1.73"); }

    // A fresh install root of the version, nothing beside it.
    void put(const std::string& version) {
        // Removes the parent and not just the root, so that a kept or half-written copy from an
        // earlier round can't affect the next one.
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
        for (const auto& [name, body] : version_files(version)) {
            fs::create_directories((root / name).parent_path());
            // The temporary stream is closed at the end of this statement, so the bytes are on
            // file before the mode is set and before anything runs the program.
            std::ofstream(root / name, std::ios::binary) << body;
            ::chmod((root / name).c_str(), name == "veskarn-ui" ? 0755 : 0644);
        }
    }

    // The running version is fixed at 0.1.73 and not read from the root. After a kill late in an
    // install the root may already hold 0.1.74, and the repeated install still counts as an
    // update.
    LinuxUpdater updater() {
        UpdaterEnvironment e;
        e.running_version = "0.1.73";
        e.install_root = root;
        e.program = root / "veskarn-ui";
        return LinuxUpdater(UpdaterConfig{}, e);
    }

    // The root holds one whole version whose program starts; answers the version.
    std::string whole_version() {
        const std::string version = read(root / "VERSION");
        EXPECT_TRUE(version == "0.1.73" || version == "0.1.74") << "VERSION reads \"" << version << '"';
        auto expected = version_files(version);
        // Four files and two folders make six entries. The count catches a stray extra file, which
        // the comparison of bodies below would miss.
        EXPECT_EQ(veskarn_test::tree(root).size(), expected.size() + 2) << "the files and the folders share, deep";
        for (const auto& [name, body] : expected) EXPECT_EQ(read(root / name), body) << name;
        veskarn_test::Child program({(root / "veskarn-ui").string()});
        EXPECT_EQ(program.wait(), 0) << "the program in the install root starts";
        return version;
    }

    // Runs the work in a child process that _exits just before the file-system step `kill_at`
    // (1 is the first); answers the number of steps the work took when it was not killed.
    int in_child(int kill_at, const std::function<void()>& work) {
        // The work changes the real folders, which the parent inspects afterwards. The step
        // counter lives in the child's memory and so has to come back as its result.
        const auto child = veskarn_test::run_in_child([&]() -> long {
            int steps = 0;
            ScopedStepProbe probe([&](std::string_view) {
                // _exit runs no destructors or exit handlers, so nothing tidies up, as with a real
                // kill. With kill_at 0 this is never true, because the count is already 1 at the
                // first step.
                if (++steps == kill_at) ::_exit(9);
                return 0;
            });
            work();
            return steps;
        });
        EXPECT_TRUE(child.exited) << "the child ended by itself";
        // A child stopped at kill_at returns no value and gives -1, which the kill loops expect as
        // proof that the step was reached.
        return static_cast<int>(child.value.value_or(-1));
    }
};

TEST_F(SelfInstall, TheRootIsExchangedAndTheOldOneKeptUntilARollBack) {
    auto u = updater();
    ASSERT_TRUE(u.install(ReadyUpdate{"0.1.74", tar(version_files("0.1.74"))}));
    EXPECT_EQ(whole_version(), "0.1.74");
    const fs::path previous = root.parent_path() / "veskarn-ui.previous";
    EXPECT_EQ(read(previous / "VERSION"), "0.1.73");
    // The folder the update was prepared in must not be left behind.
    EXPECT_FALSE(fs::exists(root.parent_path() / "veskarn-ui.update"));

    ASSERT_TRUE(roll_back(root));
    EXPECT_EQ(whole_version(), "0.1.73");
    EXPECT_FALSE(fs::exists(previous)) << "the version that failed to start is gone";
    // A roll-back uses up the kept version, so a second one reports failure and must leave the
    // root alone.
    EXPECT_FALSE(roll_back(root)) << "nothing kept, nothing to put back";
    EXPECT_EQ(whole_version(), "0.1.73");
}

// Where the file system has no exchange, the two renames of old still install and roll back.
TEST_F(SelfInstall, WithoutAnExchangeTheTwoRenamesStillWork) {
    // A probe that returns an error number makes that step fail with it, and 0 lets the step go
    // ahead. Only the exchange is affected here.
    ScopedStepProbe no_exchange([](std::string_view step) { return step == "exchange" ? ENOSYS : 0; });
    auto u = updater();
    ASSERT_TRUE(u.install(ReadyUpdate{"0.1.74", tar(version_files("0.1.74"))}));
    EXPECT_EQ(whole_version(), "0.1.74");
    ASSERT_TRUE(roll_back(root));
    EXPECT_EQ(whole_version(), "0.1.73");

    // An exchange that fails for another reason changes nothing.
    ScopedStepProbe busy([](std::string_view step) { return step == "exchange" ? EBUSY : 0; });
    // The earlier probe is still in scope, so this one has to take precedence. EBUSY must not lead
    // to the two renames: the install fails and its prepared folder is removed.
    EXPECT_FALSE(u.install(ReadyUpdate{"0.1.74", tar(version_files("0.1.74"))}));
    EXPECT_EQ(whole_version(), "0.1.73");
    EXPECT_FALSE(fs::exists(root.parent_path() / "veskarn-ui.update"));
}

TEST_F(SelfInstall, AKillAtAnyStepOfTheInstallLeavesAProgramThatStarts) {
    const auto update = tar(version_files("0.1.74"));
    // A first run without a kill counts the steps, so the loop follows the install when steps are
    // added or removed.
    const int steps = in_child(0, [&] { (void)updater().install(ReadyUpdate{"0.1.74", update}); });
    // Without a lower bound, a probe that is no longer called would give 0 steps and the loop
    // would pass without testing anything.
    ASSERT_GT(steps, 8) << "the install's steps were counted";
    EXPECT_EQ(whole_version(), "0.1.74");
    std::set<std::string> seen;
    for (int k = 1; k <= steps; ++k) {
        put("0.1.73");
        EXPECT_EQ(in_child(k, [&] { (void)updater().install(ReadyUpdate{"0.1.74", update}); }), -1) << k;
        seen.insert(whole_version());
        // The next start cleans up beside the root, and a new attempt installs.
        clean_previous(root);
        ASSERT_TRUE(updater().install(ReadyUpdate{"0.1.74", update})) << "after a kill at step " << k;
        EXPECT_EQ(whole_version(), "0.1.74") << k;
        if (HasFailure()) FAIL() << "killed at step " << k << " of " << steps;
    }
    // Seeing both versions proves that the kills fell on both sides of the swap.
    EXPECT_EQ(seen, (std::set<std::string>{"0.1.73", "0.1.74"}));
}

TEST_F(SelfInstall, AKillAtAnyStepOfTheRollBackLeavesAProgramThatStarts) {
    const auto update = tar(version_files("0.1.74"));
    // Rebuilds the state before a roll-back, which each round uses up. The ASSERT leaves only this
    // lambda, not the test.
    auto installed = [&] {
        put("0.1.73");
        ASSERT_TRUE(updater().install(ReadyUpdate{"0.1.74", update}));
    };
    installed();
    const int steps = in_child(0, [&] { (void)roll_back(root); });
    ASSERT_GE(steps, 2);
    EXPECT_EQ(whole_version(), "0.1.73");
    std::set<std::string> seen;
    for (int k = 1; k <= steps; ++k) {
        installed();
        EXPECT_EQ(in_child(k, [&] { (void)roll_back(root); }), -1) << k;
        seen.insert(whole_version());
        if (HasFailure()) FAIL() << "killed at step " << k << " of " << steps;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"0.1.73", "0.1.74"}));
}

TEST_F(SelfInstall, AnUpdateForAnotherMachineIsRefusedAsNotTrustedWithNothingChanged) {
    auto files = version_files("0.1.74");
    const std::string x86_64 = elf_for(62);
    // Asks whether an x86-64 header would run here, so that the next line can pick the other
    // machine on either kind of computer.
    const bool here_x86_64 = runs_here(program_kind(std::vector<std::uint8_t>(x86_64.begin(), x86_64.end())), running_kind());
    files["veskarn-ui"] = elf_for(here_x86_64 ? 183 : 62) + std::string(1000, '\0');  // AArch64 or x86-64
    // Taken from the parent folder, so a leftover beside the root would show as well.
    const auto before = veskarn_test::tree(root.parent_path());
    auto r = updater().install(ReadyUpdate{"0.1.74", tar(files)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_signature_kind(r.error().kind)) << r.error().detail;
    EXPECT_EQ(veskarn_test::tree(root.parent_path()), before) << "nothing beside the root, the root untouched";

    // The same update with the program of this machine installs.
    files["veskarn-ui"] = program_bytes;
    // Only the program differs from the refused update, so the refusal came from the machine check
    // and not from the archive.
    EXPECT_TRUE(updater().install(ReadyUpdate{"0.1.74", tar(files)}));
}

TEST(ProgramKinds, TellTheMachineAProgramIsMadeFor) {
    using F = ProgramKind::Format;
    auto head = [](const std::string& s) { return program_kind(std::vector<std::uint8_t>(s.begin(), s.end())); };
    // Puts each word out high byte first, as the universal header stores them: 0xcafebabe becomes
    // ca fe ba be.
    auto be = [](std::initializer_list<std::uint32_t> words) {
        std::string s;
        for (std::uint32_t w : words)
            for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(w >> shift);
        return s;
    };
    // Low byte first, as in a thin Mach-O header: 0xfeedfacf becomes cf fa ed fe.
    auto le = [](std::initializer_list<std::uint32_t> words) {
        std::string s;
        for (std::uint32_t w : words)
            for (int shift = 0; shift < 32; shift += 8) s += static_cast<char>(w >> shift);
        return s;
    };
    const ProgramKind x86_64 = head(elf_for(62)), aarch64 = head(elf_for(183));
    std::string elf32 = elf_for(3);
    elf32[4] = 1;
    std::string big_endian = elf_for(0);
    // The machine now has its high byte first. Read in the wrong order, 21 would come out as 5376.
    big_endian[5] = 2, big_endian[18] = 0, big_endian[19] = 21;  // 64-bit PowerPC, big-endian
    const ProgramKind mach_arm64 = head(le({0xfeedfacf, 0x0100000c, 0, 2}));
    const ProgramKind mach_x86_64 = head(le({0xfeedfacf, 0x01000007, 3, 2}));
    // After the magic and the count of 2 come five words for each CPU: type, subtype, offset, size
    // and alignment.
    const ProgramKind universal = head(be({0xcafebabe, 2, 0x01000007, 3, 0x4000, 0x1000, 14, 0x0100000c, 0, 0x8000, 0x1000, 14}));

    // An ELF kind packs class, byte order and machine into one number, so x86-64 is 0x0201003e. A
    // Mach-O kind lists its CPU types, and an unrecognised or cut-off head gives an empty kind.
    const struct {
        const char* what;
        ProgramKind kind;
        ProgramKind expected;
    } kinds[] = {
        {"x86-64", x86_64, {F::Elf, {2u << 24 | 1u << 16 | 62}}},
        {"AArch64", aarch64, {F::Elf, {2u << 24 | 1u << 16 | 183}}},
        {"32-bit x86", head(elf32), {F::Elf, {1u << 24 | 1u << 16 | 3}}},
        {"big-endian PowerPC", head(big_endian), {F::Elf, {2u << 24 | 2u << 16 | 21}}},
        {"Mach-O arm64", mach_arm64, {F::MachO, {0x0100000c}}},
        {"Mach-O x86-64", mach_x86_64, {F::MachO, {0x01000007}}},
        {"universal", universal, {F::MachO, {0x01000007, 0x0100000c}}},
        {"a Java class (the universal magic)", head(be({0xcafebabe, 0x00000041, 0, 0, 0})), {}},
        {"a script", head("#!/bin/sh\n"), {F::Script, {}}},
        {"text", head("hello, this is no program"), {}},
        {"a cut ELF header", head(elf_for(62).substr(0, 12)), {}},
        {"nothing", head(""), {}},
    };
    for (const auto& k : kinds) EXPECT_EQ(k.kind, k.expected) << k.what;

    EXPECT_TRUE(runs_here(x86_64, running_kind()) || runs_here(aarch64, running_kind()))
        << "the test runs on one of the two";
    // A script runs on any machine and a universal file needs just one matching CPU. An unknown
    // kind on either side means no.
    const struct {
        const char* what;
        ProgramKind program, here;
        bool runs;
    } cases[] = {
        {"the same machine", x86_64, x86_64, true},
        {"another machine", aarch64, x86_64, false},
        {"another class", head(elf32), x86_64, false},
        {"a script", head("#!/bin/sh\n"), x86_64, true},
        {"Mach-O on Linux", mach_x86_64, x86_64, false},
        {"a thin Mach-O of the same CPU", mach_arm64, mach_arm64, true},
        {"a thin Mach-O of another CPU", mach_x86_64, mach_arm64, false},
        {"a universal file holding the CPU", universal, mach_arm64, true},
        {"not a program", head("text"), x86_64, false},
        {"nothing known of here", x86_64, ProgramKind{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(runs_here(c.program, c.here), c.runs) << c.what;
}

// The updater takes only a strictly newer version, by the order of semantic versions.
TEST(VersionOrder, PreReleasesRankAsSemanticVersionsDo) {
    // Strictly ascending, so a position in the list is the expected rank. Numeric parts compare as
    // numbers, which puts beta.9 before beta.10 although the text sorts the other way, and they
    // rank below words, as 1.0.1-1 before 1.0.1-alpha.
    const char* ascending[] = {
        "0.9.9",          "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2",   "1.0.0-beta.9",  "1.0.0-beta.10", "1.0.0-beta.11",    "1.0.0-rc.1",
        "1.0.0-rc.2",     "1.0.0-rc.10",   "1.0.0",         "1.0.1-0",          "1.0.1-1",
        "1.0.1-alpha",    "1.0.1",         "1.2.0",         "1.10.0",           "2.0.0-rc.1",
    };
    const std::size_t n = std::size(ascending);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            auto a = parse_version(ascending[i]), b = parse_version(ascending[j]);
            ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
            const int c = compare(*a, *b);
            // Every pair is checked in both directions and against itself. Only the sign of
            // compare() counts, so its result is reduced to -1, 0 or 1.
            EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, i < j ? -1 : i > j ? 1 : 0) << ascending[i] << " against " << ascending[j];
        }

    // A manifest offering beta.9 to a program at beta.10 offers nothing: no downgrade.
    auto offer = [](const char* offered, const char* running) {
        const std::string body = std::string(R"({"version":")") + offered +
                                 R"(","platforms":{"linux-x86_64":{"url":"https://u.example/a.tar","signature":"x","size":1}}})";
        auto r = read_manifest(body, "linux-x86_64", *parse_version(running));
        // Keeps a manifest that failed to parse from passing as one that offers nothing, since
        // both return false below.
        EXPECT_TRUE(r) << offered;
        return r && r->has_value();
    };
    EXPECT_FALSE(offer("1.0.0-beta.9", "1.0.0-beta.10"));
    EXPECT_FALSE(offer("1.0.0-rc.2", "1.0.0-rc.10"));
    EXPECT_TRUE(offer("1.0.0-beta.10", "1.0.0-beta.9"));
    EXPECT_TRUE(offer("1.0.0", "1.0.0-rc.10"));
    EXPECT_FALSE(offer("1.0.0-rc.10", "1.0.0"));
}

}  // namespace
