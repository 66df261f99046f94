// Two processes changing one game folder at once (the window and the command harness, or two
// instances): each round must leave the folder as one of them left it, never a mix of the two,
// and a process that finds the folder's lock held for long is refused rather than let in.

#include "install_e2e.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>

namespace {

using namespace install_e2e;

class TwoWriters : public InstallEndToEnd {
protected:
    // A second harness process over the same data folder and games root, signed in on its own.
    std::unique_ptr<Harness> second_harness() {
        std::vector<std::string> args{"--data",    (temp / "data").string(), "--root",    (temp / "games").string(),
                                      "--site",    site_address,             "--catalog", catalog_address,
                                      "--keys",    (temp / "keys" / "trusted-keys.json").string(),
                                      "--proc",    (temp / "proc").string()};
        auto second = std::make_unique<Harness>(std::move(args));
        std::swap(harness, second);
        sign_in();
        std::swap(harness, second);
        return second;
    }
};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// The answer of an install run racing another: its view, or the refusal for a lock still held.
void ran_or_waited_out(Harness& h, std::uint64_t seq, int round) {
    const auto answer = h.answer(seq);
    if (answer.get("ok")) return;
    const auto* refusal = answer.get("refusal");
    const auto* code = refusal ? refusal->get("code") : nullptr;
    EXPECT_TRUE(code && code->as_str() == "installing") << "round " << round << ": " << answer;
}

TEST_F(TwoWriters, TwoInstallRunsAtOnceLeaveOneRunsFolderEveryRound) {
    serve();
    sign_in();
    Harness& first = *harness;
    const auto second_owner = second_harness();
    Harness& second = *second_owner;
    const fs::path folder = game("_retail_", "wow");
    const fs::path dir = folder / "Interface" / "AddOns";
    for (Harness* h : {&first, &second}) ASSERT_EQ(h->ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    const std::set<std::string> wanted{"Tidemark", "Tidemark_Options", "TidemarkLib", "VeskarnUI", "VeskarnUI_Data"};
    for (int round = 0; round < 20; ++round) {
        // A fresh folder each round, so both runs have everything to do.
        fs::remove_all(folder / ".veskarn-ui");
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Who sends first alternates, so either may take the folder first.
        Harness& a = round % 2 ? second : first;
        Harness& b = round % 2 ? first : second;
        const auto sa = a.send("install_all");
        const auto sb = b.send("install_all");
        ran_or_waited_out(a, sa, round);
        ran_or_waited_out(b, sb, round);

        EXPECT_EQ(names_in(dir), wanted) << "round " << round;
        EXPECT_TRUE(fs::is_regular_file(dir / "VeskarnUI" / "VeskarnUI.toc")) << "round " << round;
        EXPECT_TRUE(fs::is_regular_file(dir / "VeskarnUI" / "Pack.lua")) << "round " << round;
        EXPECT_TRUE(fs::is_regular_file(dir / "VeskarnUI_Data" / "VeskarnUI_Data.toc")) << "round " << round;
        const auto record = addons::record(folder);
        EXPECT_EQ(record.size(), 2u) << "round " << round;
        for (const auto& r : record)
            EXPECT_EQ(addons::compare(dir, r, true), addons::Comparison::Intact) << "round " << round << " " << r.project;
        // Nothing of a swap is left over: no journal, no staging, no journal set aside.
        const auto work = names_in(folder / ".veskarn-ui");
        for (const char* left : {"swap.json", "swap.json.rejected", "staging"})
            EXPECT_FALSE(work.contains(left)) << "round " << round << ": " << left;
        // And the next run, from either process, finds the folder up to date.
        const std::string next = b.ok("install_all");
        EXPECT_EQ(field(next, "state"), "up_to_date") << "round " << round << ": " << next;
        if (HasFailure()) FAIL() << "round " << round;
    }
}

// A lock held by a process that is no install run of ours (here the test itself, for longer than
// a run waits): the run is refused and the folder stays as it was; once let go, the run goes on
// and also clears a staging folder a failed run left behind.
TEST_F(TwoWriters, AFolderLockedElsewhereRefusesTheRunUntilItIsLetGo) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    fs::create_directories(folder / ".veskarn-ui" / "staging" / "910001" / "Tidemark");
    const int fd = ::open((folder / ".veskarn-ui" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(h.refused("install_all"), "installing");
    EXPECT_EQ(names_in(folder / "Interface" / "AddOns"), std::set<std::string>{});
    EXPECT_TRUE(fs::exists(folder / ".veskarn-ui" / "staging" / "910001" / "Tidemark"));
    ::close(fd);

    const std::string view = h.ok("install_all");
    EXPECT_EQ(field(view, "state"), "up_to_date") << view;
    EXPECT_FALSE(fs::exists(folder / ".veskarn-ui" / "staging"));
}

}  // namespace
