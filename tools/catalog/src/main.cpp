// veskarn-catalog: the local site and catalog for a `local` build of Veskarn UI.
//
//   veskarn-catalog make-keys <folder>
//   veskarn-catalog serve --data <folder> --keys <folder> [--site-port N] [--catalog-port N]
//                         [--approve <login>] [--client-id <id>]

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "catalog.hpp"

namespace {

// Gives 2, so that callers can return it directly; a command that was understood but failed exits
// with 1.
int usage() {
    std::fputs(
        "usage: veskarn-catalog make-keys <folder>\n"
        "       veskarn-catalog serve --data <folder> --keys <folder> [--site-port N] [--catalog-port N]\n"
        "                             [--approve <login>] [--client-id <id>]\n",
        stderr);
    return 2;
}

// The whole text must be a number: "80x" stops before the end and is refused, as are "" and
// "70000". Zero passes and asks for any free port. A refused value may already have been written
// to port.
bool port_of(std::string_view text, int& port) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

int serve(int argc, char** argv) {
    veskarn_catalog::Options options;
    std::string keys_folder;
    int site_port = 8080;
    int catalog_port = 8081;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Each option takes a value, so a name in last place is an error. The loop steps over the
        // value here, and a repeated option keeps its last value.
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--data") {
            options.data = value;
        } else if (arg == "--keys") {
            keys_folder = value;
        } else if (arg == "--approve") {
            options.approve = value;
        } else if (arg == "--client-id") {
            options.client_id = value;
        } else if (arg == "--site-port") {
            if (!port_of(value, site_port)) return usage();
        } else if (arg == "--catalog-port") {
            if (!port_of(value, catalog_port)) return usage();
        } else {
            return usage();
        }
    }
    if (options.data.empty() || keys_folder.empty()) return usage();
    options.log = true;
    // Sign-ins outlive a restart of the server, as they do on the real site.
    options.grants = std::filesystem::path(keys_folder) / "grants.txt";
    auto keys = veskarn_catalog::load_keys(keys_folder);
    if (!keys) {
        std::fprintf(stderr, "veskarn-catalog: %s\n", keys.error().c_str());
        return 1;
    }
    auto server = veskarn_catalog::Server::open(options, *keys);
    if (!server) {
        std::fprintf(stderr, "veskarn-catalog: %s\n", server.error().c_str());
        return 1;
    }
    // The serving threads inherit a mask without SIGINT and SIGTERM; this thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before start(), which makes the threads, and sigwait() below needs the signals
    // blocked: otherwise their default action would end the process without stop().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    if (auto started = (*server)->start(site_port, catalog_port); !started) {
        std::fprintf(stderr, "veskarn-catalog: %s\n", started.error().c_str());
        return 1;
    }
    // Asked from the server rather than from the arguments, because port 0 is replaced by a real
    // one when bound.
    std::printf("site %s\ncatalog %s\n", (*server)->site().c_str(), (*server)->catalog().c_str());
    // Stdout to a pipe is buffered in full, and this thread now sleeps until a signal; without the
    // flush a waiting reader would not see the addresses.
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    (*server)->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    // A wrong number of arguments falls through to the usage text.
    if (command == "make-keys" && argc == 3) {
        auto keys = veskarn_catalog::make_keys(argv[2]);
        if (!keys) {
            std::fprintf(stderr, "veskarn-catalog: %s\n", keys.error().c_str());
            return 1;
        }
        std::printf("release key %s\nattestation key %s\n", keys->release_id().c_str(), keys->attestation_id().c_str());
        return 0;
    }
    if (command == "serve") return serve(argc, argv);
    return usage();
}
