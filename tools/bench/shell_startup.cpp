// veskarn-shell-bench: start-up time and memory of the desktop program against a bare WebKitGTK
// window that loads the same embedded page from the same kind of custom scheme, side by side in
// one run under one virtual X server.
//
//   veskarn-shell-bench <veskarn-ui> <veskarn-bare-window> [runs]
//
// Time: from starting the process to the page's first drawn frame (two animation frames after
// the document starts). Memory: resident set of the process and every process under it (the web
// and network processes), three seconds after start. Runs alternate between the two programs.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xsession.hpp"

using namespace veskarn_shell_test;
using namespace std::chrono_literals;

namespace {

std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        out[pid] = ppid;
    }
    ::closedir(proc);
    return out;
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        std::string rest;
        std::getline(status, rest);
    }
    return 0;
}

// The resident memory of the process and all its descendants, in KiB.
long tree_rss_kib(pid_t root) {
    auto p = parents();
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : p)
            if (ppid == tree[i]) tree.push_back(pid);
    long total = 0;
    for (pid_t pid : tree) total += rss_kib(pid);
    return total;
}

struct Sample {
    double first_frame_ms = 0;
    long rss_kib = 0;
};

std::optional<Sample> measure(const XServer& x, const std::string& executable) {
    Home home;
    auto start = std::chrono::steady_clock::now();
    Program p(x, home, executable);
    while (p.trace().find("] drawn") == std::string::npos) {
        if (std::chrono::steady_clock::now() - start > 60s || !p.running()) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
    Sample s;
    s.first_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_until(start + 3s);
    s.rss_kib = tree_rss_kib(p.pid());
    if (s.rss_kib == 0) {
        auto status = p.wait_exit(0ms);
        std::fprintf(stderr, "%s ended early (status %d):\n%s\n", executable.c_str(), status ? *status : -1,
                     p.trace().c_str());
    }
    p.signal(SIGTERM);
    p.wait_exit(10s);
    std::this_thread::sleep_for(300ms);  // let the web processes go before the next run
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: veskarn-shell-bench <veskarn-ui> <veskarn-bare-window> [runs]\n");
        return 2;
    }
    int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    XServer x(1920, 1080);
    if (!x.ok()) {
        std::fprintf(stderr, "no virtual X server\n");
        return 1;
    }
    std::vector<double> shell_ms, bare_ms, shell_mib, bare_mib;
    // One warm-up each, so that both find the same file-system caches.
    measure(x, argv[1]);
    measure(x, argv[2]);
    for (int i = 0; i < runs; ++i) {
        auto a = measure(x, argv[1]);
        auto b = measure(x, argv[2]);
        if (!a || !b) {
            std::fprintf(stderr, "run %d: a program did not draw its page\n", i + 1);
            return 1;
        }
        shell_ms.push_back(a->first_frame_ms);
        bare_ms.push_back(b->first_frame_ms);
        shell_mib.push_back(a->rss_kib / 1024.0);
        bare_mib.push_back(b->rss_kib / 1024.0);
        std::printf("run %d: veskarn-ui %.0f ms %.1f MiB | bare window %.0f ms %.1f MiB\n", i + 1, a->first_frame_ms,
                    a->rss_kib / 1024.0, b->first_frame_ms, b->rss_kib / 1024.0);
    }
    double st = median(shell_ms), bt = median(bare_ms), sm = median(shell_mib), bm = median(bare_mib);
    std::printf("median first frame: veskarn-ui %.0f ms, bare window %.0f ms, ratio %.2f (goal <= 1.5)\n", st, bt, st / bt);
    std::printf("median resident memory after 3 s: veskarn-ui %.1f MiB, bare window %.1f MiB, ratio %.2f (goal <= 1.2)\n",
                sm, bm, sm / bm);
    return 0;
}
