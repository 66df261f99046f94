// The install screen's answer (`install_state`, which the page asks for every few seconds) on a
// game with 100 recorded add-ons, warm, beside a command that does nothing: both go through the
// same command table, worker pool and answer, so the difference is the work of the answer itself.
// The add-ons hold 10 files each, and in a second game 1 file each (the toc alone). Both are also
// timed at 1,000 and 2,000 add-ons: the answer's cost should grow with the pack, and a tenfold
// pack costing far more than tenfold shows work done for every pair of add-ons. Beside them, the
// kernel's part alone: opening each add-on folder and reading each entry's metadata once, as the
// answer does, in a bare loop; each of those calls costs more the more files there are. Also
// `games_state` against the same floor, and `session_state` against a synchronous one.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "addons.hpp"
#include "core.hpp"
#include "game.hpp"
#include "memory.hpp"
#include "pack.hpp"
#include "settings.hpp"
#include "support/app_fakes.hpp"
#include "support/temp_dir.hpp"

namespace addons = veskarn_core::addons;
namespace pack = veskarn_core::pack;
namespace settings = veskarn_core::settings;
namespace fs = std::filesystem;

namespace {

constexpr int kAddOns = 100;
constexpr int kFilesPerAddOn = 10;
constexpr int kFewFilesPerAddOn = 1;

void age(const fs::path& path) {
    const timespec when{::time(nullptr) - 3600, 0};
    const timespec times[2] = {when, when};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

struct Setup {
    std::unique_ptr<veskarn_app_test::TestCore> tc;
    fs::path addons_dir;

    Setup(int addon_count, int files_per_addon) {
        veskarn_app_test::TestCore::Options options;
        options.extra_rows = [](veskarn_ui::Table& table) {
            table.async("bench_nothing", [](veskarn_ui::Core&) -> veskarn_ui::Refusable<void> { return {}; });
            table.sync("bench_nothing_sync", [](veskarn_ui::Core&) -> veskarn_ui::Refusable<void> { return {}; });
        };
        tc = std::make_unique<veskarn_app_test::TestCore>(options);
        const fs::path game = tc->make_game("Retail", "wow");
        const fs::path dir = game / "Interface" / "AddOns";
        addons_dir = dir;
        const auto& retail = *veskarn_core::game::by_id("retail");
        if (!settings::remember_game_folder(tc->data(), retail, game) || !settings::remember_game(tc->data(), retail))
            fail("settings");

        auto p = std::make_shared<pack::Pack>();
        p->id = "benchpack";
        p->created_at = "2026-12-01T00:00:00Z";
        p->capture.game = &retail;
        std::vector<addons::Owned> owned;
        for (int a = 0; a < addon_count; ++a) {
            const std::string name = "BenchAddOn" + std::to_string(a);
            const std::uint64_t project = 500'000 + static_cast<std::uint64_t>(a);
            veskarn_test::write_file(dir / name / (name + ".toc"),
                                     "## Interface: 110000\n## Title: |cff00ff00Bench|r Add-on " + std::to_string(a) +
                                         "\n## Version: 1." + std::to_string(a) + ".0\n## Author: Someone\n\nCore.lua\n");
            for (int f = 1; f < files_per_addon; ++f)
                veskarn_test::write_file(dir / name / ("File" + std::to_string(f) + ".lua"),
                                         std::string(2'000 + 97 * f, 'x'));
            pack::AddOn addon;
            addon.project = static_cast<std::int64_t>(project);
            addon.id = name;
            addon.folders = {name};
            p->addons.push_back(addon);
        }
        // Installed an hour ago, as a game's add-ons are when the screen is looked at; recorded as
        // they are on disk.
        for (const auto& e : fs::recursive_directory_iterator(dir)) age(e.path());
        age(dir);
        for (const auto& addon : p->addons) {
            auto walked = addons::walk(dir, addon.folders);
            auto entries = walked ? addons::manifest(*walked) : decltype(addons::manifest(*walked)){};
            if (!entries) fail("manifest");
            const auto project = static_cast<std::uint64_t>(*addon.project);
            owned.push_back(addons::Owned{project, 7'000'000 + project, std::string(64, 'a'), 1'000, addon.folders,
                                          *entries, "1." + std::to_string(project - 500'000) + ".0"});
        }
        fs::create_directories(game / ".veskarn-ui");  // made by an install
        if (!addons::write_record(game, owned, *tc->core().policy)) fail("record");
        age(game / ".veskarn-ui" / "installed.json");

        veskarn_ui::commands::Held held;
        held.pack = p;
        held.release = 3;
        held.expires = tc->clock->now.load() + 86'400'000;
        held.published_at = tc->clock->now.load() - 1'000;
        tc->core().releases.held.set(held);
        tc->core().releases.refreshed_at.set(tc->clock->now.load());

        const auto first = tc->call("install_state", R"({"rescan":false})");
        if (first.kind != veskarn_ui::Answer::Kind::Ok || first.body.find("BenchAddOn99") == std::string::npos)
            fail("install_state: " + first.body.substr(0, 300));
    }

    [[noreturn]] static void fail(const std::string& what) {
        std::fprintf(stderr, "setup failed: %s\n", what.c_str());
        std::abort();
    }
};

// One game for each pack size and files per add-on, made the first time it is asked for.
Setup& setup(int addon_count, int files_per_addon) {
    static std::map<std::pair<int, int>, std::unique_ptr<Setup>> made;
    auto& s = made[{addon_count, files_per_addon}];
    if (!s) s = std::make_unique<Setup>(addon_count, files_per_addon);
    return *s;
}

// The process's processor time (every thread) in microseconds.
double process_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The processor time of all threads in the kernel, in microseconds.
double process_sys_us() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_stime.tv_sec) * 1e6 + static_cast<double>(u.ru_stime.tv_usec);
}

// Besides the wall-clock time, the processor time of all threads per call ("cpu_us"): on a busy
// machine the worker waits for a core, and this is the part that is the command's own work.
// "sys_us" is the part of it spent in the kernel, reading the folder's metadata: a kernel call
// costs more with more files to look at, and that part of a larger pack's cost is not ours.
void run(benchmark::State& state, const char* name, const char* args, int addon_count = kAddOns,
         int files_per_addon = kFilesPerAddOn) {
    auto& tc = *setup(addon_count, files_per_addon).tc;
    const double before = process_cpu_us();
    const double sys_before = process_sys_us();
    for (auto _ : state) {
        auto answer = tc.call(name, args);
        if (answer.kind != veskarn_ui::Answer::Kind::Ok) state.SkipWithError("refused");
        benchmark::DoNotOptimize(answer);
    }
    const auto calls = static_cast<double>(state.iterations());
    state.counters["cpu_us"] = (process_cpu_us() - before) / calls;
    state.counters["sys_us"] = (process_sys_us() - sys_before) / calls;
}

void Nothing(benchmark::State& state) { run(state, "bench_nothing", "{}"); }
void NothingSync(benchmark::State& state) { run(state, "bench_nothing_sync", "{}"); }
// The argument is the number of add-ons.
void InstallStateWarm(benchmark::State& state) {
    run(state, "install_state", R"({"rescan":false})", static_cast<int>(state.range(0)), kFilesPerAddOn);
}
void InstallStateWarmOneFile(benchmark::State& state) {
    run(state, "install_state", R"({"rescan":false})", static_cast<int>(state.range(0)), kFewFilesPerAddOn);
}
// The argument is the number of add-ons, of 10 files each or of 1.
void FolderMetadata(benchmark::State& state, int files_per_addon) {
    const Setup& s = setup(static_cast<int>(state.range(0)), files_per_addon);
    std::vector<std::pair<std::string, std::vector<std::string>>> folders;
    for (const auto& folder : fs::directory_iterator(s.addons_dir)) {
        auto& [name, entries] = folders.emplace_back(folder.path().filename(), std::vector<std::string>{});
        for (const auto& e : fs::directory_iterator(folder.path())) entries.push_back(e.path().filename());
    }
    const int root = ::open(s.addons_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) Setup::fail("open");
    for (auto _ : state) {
        for (const auto& [name, entries] : folders) {
            const int fd = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) state.SkipWithError("open");
            for (const auto& entry : entries)
                if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) state.SkipWithError("stat");
            ::close(fd);
        }
    }
    ::close(root);
}
void FolderMetadataTenFiles(benchmark::State& state) { FolderMetadata(state, kFilesPerAddOn); }
void FolderMetadataOneFile(benchmark::State& state) { FolderMetadata(state, kFewFilesPerAddOn); }
void SessionState(benchmark::State& state) { run(state, "session_state", "{}"); }
void GamesState(benchmark::State& state) { run(state, "games_state", "{}"); }

}  // namespace

// Wall-clock time: the asynchronous commands run on the worker pool. session_state runs on the
// caller's thread, so its floor is the synchronous command that does nothing.
BENCHMARK(Nothing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(InstallStateWarm)->Arg(kAddOns)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(InstallStateWarmOneFile)->Arg(kAddOns)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FolderMetadataTenFiles)->Arg(kAddOns)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(FolderMetadataOneFile)->Arg(kAddOns)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(GamesState)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NothingSync)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SessionState)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
