// Installing add-on archives from a loopback catalog into an empty game folder, beside the plain
// baseline of the same archives downloaded with libcurl and extracted with libzip into another
// folder, and that baseline again with the install's durability (each archive's files and folders
// on the disk before the next archive). The catalog runs in the local environment (plain HTTP on
// 127.0.0.1), so every side pays the same transfer.
//
// Two shapes: 40 large add-ons (about 60 MB in all), and packs of 10, 100, 1,000 and 4,000 small
// ones (4 files of 20 KB each), where what grows with the number of add-ons shows: the elapsed
// time and the bytes written per add-on should stay flat from 10 to 4,000.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "addons.hpp"
#include "curseforge.hpp"
#include "paths.hpp"
#include "net.hpp"

namespace addons = veskarn_core::addons;
namespace fs = std::filesystem;

namespace {

// The add-ons a catalog serves: how many, and the files of each.
struct Shape {
    int archives;
    int files_per_addon;
    std::size_t file_bytes;
    bool operator<(const Shape& o) const {
        return std::tie(archives, files_per_addon, file_bytes) < std::tie(o.archives, o.files_per_addon, o.file_bytes);
    }
};
constexpr Shape kLarge{40, 12, 150'000};
// A pack of many small add-ons: four files of 20 KB and the toc each.
Shape small(int archives) { return Shape{archives, 4, 20'000}; }

struct Catalog {
    fs::path root;
    std::map<std::string, std::string> archives;  // "project/file" → zip bytes
    std::vector<addons::Target> targets;
    std::uint64_t bytes = 0;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    explicit Catalog(const Shape& shape) {
        // TMPDIR chooses the file system, e.g. a memory one to see the work without the disk's.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veskarn-install-bench-XXXXXX";
        root = ::mkdtemp(pattern.data());
        std::mt19937_64 rng(11);
        for (int a = 0; a < shape.archives; ++a) {
            const std::string name = "Bench" + std::to_string(a);
            const fs::path source = root / "source" / name;
            fs::create_directories(source / "Modules");
            std::string toc = "## Interface: 110000\n## Title: " + name + "\n";
            std::vector<std::pair<std::string, std::string>> files;
            for (int f = 0; f < shape.files_per_addon; ++f) {
                const std::string file = "Modules/File" + std::to_string(f) + ".lua";
                toc += "Modules\\File" + std::to_string(f) + ".lua\n";
                std::string body(shape.file_bytes, ' ');
                // Printable text that deflates only a little, like minified code and data.
                for (char& c : body) c = static_cast<char>(33 + rng() % 90);
                files.emplace_back(name + "/" + file, body);
            }
            files.emplace_back(name + "/" + name + ".toc", toc);
            for (const auto& [rel, content] : files) std::ofstream(root / "source" / rel, std::ios::binary) << content;

            const fs::path zip_path = root / "made.zip";
            int error = 0;
            zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
            for (const auto& [rel, content] : files) {
                zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
                const auto index = zip_file_add(z, rel.c_str(), src, ZIP_FL_ENC_UTF_8);
                zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
            }
            zip_close(z);
            std::ifstream in(zip_path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            fs::remove(zip_path);

            addons::Target t;
            t.project = 1000 + static_cast<std::uint64_t>(a);
            t.file = 1;
            t.size = bytes.size();
            t.folders.push_back({name, *veskarn_core::curseforge::folder_fingerprint(root / "source", name)});
            targets.push_back(t);
            this->bytes += bytes.size();
            archives[std::to_string(t.project) + "/1"] = std::move(bytes);
        }
        server.Get(R"(/v1/curseforge/files/(\d+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = archives.find(std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
            if (it == archives.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/zip");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Catalog() {
        server.stop();
        thread.join();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// One catalog per shape, made when first asked for and kept for the whole program.
Catalog& catalog(const Shape& shape = kLarge) {
    static std::map<Shape, std::unique_ptr<Catalog>> made;
    auto& c = made[shape];
    if (!c) c = std::make_unique<Catalog>(shape);
    return *c;
}

// The catalog's file download through the program's own transport.
class Fetcher final : public addons::Fetch {
public:
    explicit Fetcher(const Catalog& c)
        : origin_(c.origin()), http_({origin_, "bench", origin_, veskarn_core::addresses::Environment::Local}, "VeskarnUI-bench") {}
    addons::Fetched fetch(std::uint64_t project, std::uint64_t file, veskarn_core::net::Sink& writer) override {
        veskarn_core::net::Request r;
        r.url = origin_ + "/v1/curseforge/files/" + std::to_string(project) + "/" + std::to_string(file) + "?flavor=retail";
        r.to_catalog = true;
        r.limit = addons::download_limit;
        auto answer = http_.download(r, writer);
        return answer && answer->status == 200 ? addons::Fetched::written() : addons::Fetched::failed();
    }

private:
    std::string origin_;
    veskarn_core::net::Http http_;
};

// Names of the bench are plain ASCII: a policy that accepts them all, at the cost of nothing.
class PlainNames final : public veskarn_core::paths::PathPolicy {
public:
    std::string_view name() const override { return "bench"; }
    std::optional<std::string> check(const veskarn_core::paths::RelPath&) const override { return std::nullopt; }
    std::string same_file_key(std::string_view path) const override { return std::string(path); }
    bool refuses_on_disk(const struct stat&) const override { return false; }
};

void fresh(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
}

// What the timed parts of a side took: elapsed (wall-clock) time, since the work runs on several
// threads and waits on the disk, and the bytes the process sent towards the disk.
struct Spent {
    double seconds = 0;
    std::uint64_t written = 0;
};

// The bytes this process has caused to be written to storage so far (Linux's write_bytes); 0 where
// the system does not say.
std::uint64_t bytes_written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

// Runs the timed part once, adding what it took.
template <class Work>
void timed(Spent& spent, const Work& work) {
    const std::uint64_t written = bytes_written();
    const auto start = std::chrono::steady_clock::now();
    work();
    spent.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    spent.written += bytes_written() - written;
}

// The counters every side reports: bytes, the elapsed time per add-on (the figure that must stay
// flat as the pack grows) and the bytes written per add-on.
void report(benchmark::State& state, const Catalog& c, const Spent& spent) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
    const double addons = static_cast<double>(state.iterations()) * static_cast<double>(c.targets.size());
    state.counters["addons"] = static_cast<double>(c.targets.size());
    state.counters["per_addon_ms"] = spent.seconds * 1000 / addons;
    state.counters["written_per_addon_kb"] = static_cast<double>(spent.written) / 1000 / addons;
}

// Times `install` into an empty game folder, once per iteration: the folders made empty again
// outside the timing.
template <class Install>
void time_installs(benchmark::State& state, Catalog& c, const Install& install) {
    PlainNames policy;
    Fetcher fetcher(c);
    const fs::path game = c.root / "game";
    Spent spent;
    for (auto _ : state) {
        state.PauseTiming();
        fresh(game);
        fresh(c.root / "downloads");
        state.ResumeTiming();
        const addons::Context ctx{game, c.root / "downloads", &policy, 1769850300000};
        timed(spent, [&] { install(ctx, fetcher); });
    }
    report(state, c, spent);
}

// The run the program makes: each group's download beside the previous group's swap.
void install_groups(benchmark::State& state, Catalog& c) {
    const std::vector<std::optional<addons::Target>> targets(c.targets.begin(), c.targets.end());
    time_installs(state, c, [&](const addons::Context& ctx, Fetcher& fetcher) {
        addons::GroupHooks hooks;
        hooks.done = [&](std::size_t, const addons::Result& r) {
            if (r != addons::Done::Installed) state.SkipWithError("an install failed");
            return true;
        };
        addons::install_groups(ctx, targets, fetcher, false, hooks);
    });
}

void BM_InstallGroups(benchmark::State& state) { install_groups(state, catalog()); }

// The same groups one call of install_group after the other, each download after the previous
// swap: what the overlap saves.
void BM_InstallGroupsOneByOne(benchmark::State& state) {
    Catalog& c = catalog();
    time_installs(state, c, [&](const addons::Context& ctx, Fetcher& fetcher) {
        for (const auto& t : c.targets)
            if (addons::install_group(ctx, t, fetcher, false) != addons::Done::Installed)
                state.SkipWithError("an install failed");
    });
}

// ---- the plain baseline: libcurl into a file, libzip out of it ----

std::size_t to_file(char* data, std::size_t size, std::size_t n, void* file) {
    return std::fwrite(data, size, n, static_cast<std::FILE*>(file));
}

bool extract(const fs::path& archive, const fs::path& into) {
    int error = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!z) return false;
    std::vector<char> buffer(1 << 16);
    const zip_int64_t entries = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const fs::path out = into / zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        fs::create_directories(out.parent_path());
        zip_file_t* in = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        std::FILE* f = std::fopen(out.c_str(), "wb");
        zip_int64_t got = 0;
        while ((got = zip_fread(in, buffer.data(), buffer.size())) > 0) std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), f);
        std::fclose(f);
        zip_fclose(in);
    }
    zip_discard(z);
    return true;
}

// Every file and folder under the folder flushed, the way a careful installer without a journal
// would before it reports success.
void flush_tree(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
}

void curl_and_libzip(benchmark::State& state, Catalog& c, bool durable) {
    CURL* curl = curl_easy_init();
    const fs::path into = c.root / "baseline";
    const fs::path archive = c.root / "baseline.zip";
    Spent spent;
    for (auto _ : state) {
        state.PauseTiming();
        fresh(into);
        state.ResumeTiming();
        timed(spent, [&] {
            for (const auto& t : c.targets) {
                const std::string url = c.origin() + "/v1/curseforge/files/" + std::to_string(t.project) + "/1";
                std::FILE* f = std::fopen(archive.c_str(), "wb");
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_file);
                curl_easy_setopt(curl, CURLOPT_WRITEDATA, f);
                const CURLcode done = curl_easy_perform(curl);
                std::fclose(f);
                if (done != CURLE_OK || !extract(archive, into)) state.SkipWithError("the baseline failed");
                ::unlink(archive.c_str());
                if (durable) flush_tree(into / t.folders.front().name);
            }
        });
    }
    curl_easy_cleanup(curl);
    report(state, c, spent);
}

void BM_CurlAndLibzip(benchmark::State& state) { curl_and_libzip(state, catalog(), false); }
void BM_CurlAndLibzipFlushed(benchmark::State& state) { curl_and_libzip(state, catalog(), true); }

// The pack of many small add-ons, its size the benchmark's argument; the three sides one after the
// other at each size, so that they meet the same machine.
void BM_SmallInstallGroups(benchmark::State& state) { install_groups(state, catalog(small(static_cast<int>(state.range(0))))); }
void BM_SmallCurlAndLibzip(benchmark::State& state) {
    curl_and_libzip(state, catalog(small(static_cast<int>(state.range(0)))), false);
}
void BM_SmallCurlAndLibzipFlushed(benchmark::State& state) {
    curl_and_libzip(state, catalog(small(static_cast<int>(state.range(0)))), true);
}

// Real time throughout: the work runs on threads of its own and waits on the disk.
BENCHMARK(BM_InstallGroups)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_InstallGroupsOneByOne)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_CurlAndLibzip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_CurlAndLibzipFlushed)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SmallInstallGroups)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SmallCurlAndLibzip)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SmallCurlAndLibzipFlushed)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
