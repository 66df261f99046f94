// Fingerprinting a whole AddOns folder (about 200 MB in 3,000 files) cold-ish and warm, beside a
// plain read loop over the same files: the I/O ceiling the fingerprint pass is measured against.
// And the scan of many small folders (10 to 5,000 of them, 19 small files each), with the time per
// folder and the process's peak memory: run it on one core and on two (taskset), one size per
// process when the peak is what is wanted.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "curseforge.hpp"

namespace cf = veskarn_core::curseforge;
namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 30;
constexpr int kFilesPerFolder = 100;  // the toc, one XML file and 98 Lua files
constexpr std::size_t kLuaBytes = 68'000;

struct Tree {
    fs::path root;
    std::vector<std::string> folders;
    std::vector<fs::path> files;  // every file the fingerprints read
    std::uint64_t bytes = 0;

    Tree() {
        char pattern[] = "/tmp/veskarn-fingerprint-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        std::mt19937_64 rng(7);
        const char* words[] = {"local", "function", "end", "if", "then", "return", "self", "frame", "= {}",
                               "nil", "for i = 1, #t do", "print(", ")", "Aura", "Cooldown", "\"text\""};
        for (int f = 0; f < kFolders; ++f) {
            const std::string name = "Addon" + std::to_string(f);
            folders.push_back(name);
            const fs::path dir = root / name;
            fs::create_directories(dir / "Modules");
            std::string toc = "## Interface: 110000\n## Title: " + name + "\nModules\\Modules.xml\n";
            std::string xml = "<Ui>\n";
            for (int i = 0; i < kFilesPerFolder - 2; ++i) {
                const std::string file = "File" + std::to_string(i) + ".lua";
                if (i % 2) {
                    xml += "  <Script file=\"" + file + "\"/>\n";
                } else {
                    toc += "Modules\\" + file + "\n";
                }
                std::string body;
                body.reserve(kLuaBytes + 64);
                while (body.size() < kLuaBytes) {
                    body += words[rng() % 16];
                    body += (rng() % 8 == 0) ? "\n\t" : " ";
                }
                std::ofstream(dir / "Modules" / file, std::ios::binary) << body;
                files.push_back(dir / "Modules" / file);
                bytes += body.size();
            }
            xml += "</Ui>\n";
            std::ofstream(dir / (name + ".toc"), std::ios::binary) << toc;
            std::ofstream(dir / "Modules/Modules.xml", std::ios::binary) << xml;
            files.push_back(dir / (name + ".toc"));
            files.push_back(dir / "Modules/Modules.xml");
            bytes += toc.size() + xml.size();
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Asks the kernel to drop the cached pages of every file (clean pages go; nothing needs root).
    void drop_cache() const {
        ::sync();
        for (const auto& p : files) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

// The processor time of the whole process (every thread), in milliseconds: on one core this is
// what a pass costs, whatever the other programs on the machine are doing.
double process_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs `pass` once to warm the page cache, then times it; "cpu_ms" is every thread's time per pass.
template <class Pass>
void warm(benchmark::State& state, Pass pass) {
    pass(state);
    const double before = process_cpu_ms();
    for (auto _ : state) pass(state);
    state.counters["cpu_ms"] = (process_cpu_ms() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bytes));
}

void fingerprint_all(benchmark::State& state) {
    for (const auto& folder : tree().folders) {
        auto fp = cf::folder_fingerprint(tree().root, folder);
        if (!fp) state.SkipWithError("a folder gave no fingerprint");
        benchmark::DoNotOptimize(fp);
    }
}

// The whole AddOns folder as the finder scans it: folders listed while earlier ones hash.
void scan_all(benchmark::State& state) {
    for (const auto& fp : cf::folder_fingerprints(tree().root, tree().folders)) {
        if (!fp) state.SkipWithError("a folder gave no fingerprint");
        benchmark::DoNotOptimize(fp);
    }
}

void BM_ScanWarm(benchmark::State& state) { warm(state, scan_all); }

void BM_FingerprintWarm(benchmark::State& state) { warm(state, fingerprint_all); }

void BM_FingerprintColdish(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        tree().drop_cache();
        state.ResumeTiming();
        fingerprint_all(state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bytes));
}

// The same bytes read with a plain loop into one buffer: nothing but the reads.
void read_all() {
    static std::vector<char> buffer(1 << 16);
    for (const auto& p : tree().files) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
    benchmark::ClobberMemory();
}

void BM_PlainReadWarm(benchmark::State& state) { warm(state, [](benchmark::State&) { read_all(); }); }

void BM_PlainReadColdish(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        tree().drop_cache();
        state.ResumeTiming();
        read_all();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bytes));
}

// ---- many small folders ----

constexpr int kSmallLua = 17;  // with the toc and one XML file: 19 files a folder

// `count` folders of 19 small files: the toc lists nine Lua files and the XML file, which includes
// the other eight; each Lua file is 1 to 3 KB. Written with plain system calls, so that building
// the tree leaves nothing on the heap to count in the scan's peak.
struct SmallTree {
    fs::path root;
    std::vector<std::string> folders;

    // Made once in the temporary folder and kept there for the next runs (writing 95,000 files
    // takes minutes on a busy disk); a tree is used only once it is complete.
    explicit SmallTree(int count) : root(fs::temp_directory_path() / ("veskarn-fingerprint-small-" + std::to_string(count))) {
        for (int f = 0; f < count; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "Small%05d", f);
            folders.emplace_back(name);
        }
        if (fs::exists(root / "complete")) return;
        fs::remove_all(root);
        std::mt19937_64 rng(static_cast<std::uint64_t>(count));
        static const char* words[] = {"local", "function", "end", "if", "then", "return", "self", "frame",
                                      "= {}", "nil", "print(", ")", "Aura", "Cooldown", "\"text\""};
        static char body[4096];
        auto put = [](const fs::path& path, const char* bytes, std::size_t size) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            if (::write(fd, bytes, size) != static_cast<ssize_t>(size)) std::abort();
            ::close(fd);
        };
        for (const std::string& name : folders) {
            const fs::path dir = root / name;
            fs::create_directories(dir / "Libs");
            std::string toc = "## Interface: 110000\n## Title: " + name + "\nLibs\\Libs.xml\n";
            std::string xml = "<Ui>\n";
            for (int i = 0; i < kSmallLua; ++i) {
                char file[32];
                std::snprintf(file, sizeof file, "File%02d.lua", i);
                if (i % 2) {
                    xml += std::string("  <Script file=\"") + file + "\"/>\n";
                } else {
                    toc += std::string("Libs\\") + file + "\n";
                }
                const std::size_t size = 1'000 + rng() % 2'000;
                std::size_t used = 0;
                while (used < size) {
                    const char* word = words[rng() % 15];
                    const std::size_t n = std::min(std::strlen(word), size - used);
                    std::memcpy(body + used, word, n);
                    used += n;
                    if (used < size) body[used++] = (rng() % 8 == 0) ? '\n' : ' ';
                }
                put(dir / "Libs" / file, body, size);
            }
            xml += "</Ui>\n";
            put(dir / (name + ".toc"), toc.data(), toc.size());
            put(dir / "Libs/Libs.xml", xml.data(), xml.size());
        }
        put(root / "complete", "", 0);
    }
};

SmallTree& small_tree(int count) {
    static std::map<int, std::unique_ptr<SmallTree>> trees;
    auto& tree = trees[count];
    if (!tree) tree = std::make_unique<SmallTree>(count);
    return *tree;
}

// The process's peak resident memory in MB since it was last reset (Linux's VmHWM).
double peak_mb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(status);
    return static_cast<double>(kb) / 1024.0;
}

// Starts the peak over from the memory in use now.
void reset_peak() {
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

// The scan of `range(0)` small folders, warm; besides the wall-clock time a pass: "ms_per_folder",
// "cpu_ms" (every thread's processor time a pass) and "peak_mb" (the process's peak during the
// scans).
void BM_ScanSmallFolders(benchmark::State& state) {
    const SmallTree& small = small_tree(static_cast<int>(state.range(0)));
    reset_peak();
    auto scan = [&] {
        for (const auto& fp : cf::folder_fingerprints(small.root, small.folders)) {
            if (!fp) state.SkipWithError("a folder gave no fingerprint");
            benchmark::DoNotOptimize(fp);
        }
    };
    scan();
    const double before = process_cpu_ms();
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) scan();
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - started;
    const auto passes = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = (process_cpu_ms() - before) / passes;
    state.counters["ms_per_folder"] = wall.count() / passes / static_cast<double>(small.folders.size());
    state.counters["peak_mb"] = peak_mb();
}

BENCHMARK(BM_ScanSmallFolders)->Arg(10)->Arg(100)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)->UseRealTime();

BENCHMARK(BM_FingerprintColdish)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainReadColdish)->Unit(benchmark::kMillisecond)->Iterations(3);
// Wall-clock time: the fingerprint pass uses helper threads, the plain read does not.
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FingerprintWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainReadWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
