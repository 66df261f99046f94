// veskarn-invoke: the command harness. One long-lived Core over a data folder, game roots, a
// catalog and site on this computer (the local environment) and, optionally, a stored sign-in;
// reads one JSON call per line on standard input and writes one JSON line per answer, in the
// order the answers come.
//
//   in:  {"cmd":"game_list","args":{}}        a call (args may be left out: {})
//        {"pick":"/path"} or {"pick":null}    what the folder picker answers from now on
//   out: {"seq":1,"ok":<result>}              the call's JSON result
//        {"seq":1,"refusal":{"code":…,"message":…}}
//        {"seq":1,"error":"…"}                the shell's argument error
//        {"seq":1,"not_handled":true}          no such command
//        {"event":"window","act":"hide"}      what the program asked of the window, the browser,
//        {"event":"open","link":"…"}          or the application (exit), as it happens
//        {"event":"exit","code":0}
// seq counts the call lines from 1. At the end of the input the harness waits for every call
// to be answered, then ends.

#include "commands.hpp"
#include "core.hpp"
#include "linux_parts.hpp"
#include "reply.hpp"
#include "services.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace core = veskarn_core;
namespace fs = std::filesystem;
using veskarn_ui::Writer;

std::mutex out_mutex;

void emit(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void event(std::string_view kind, std::string_view key, std::string_view value) {
    Writer w;
    w.begin_object().field("event", kind).field(key, value).end_object();
    emit(w.text());
}

class HarnessShell final : public veskarn_ui::NamedActsShell {
public:
    std::optional<bool> is_maximised() override { return maximised_.load(); }
    void exit(int code) override {
        Writer w;
        w.begin_object().field("event", "exit").key("code").i64(code).end_object();
        emit(w.text());
    }
    veskarn_ui::Picked pick_folder(std::string_view title) override {
        event("pick", "title", title);
        std::lock_guard lock(mutex_);
        return picked_;
    }
    void set_pick(veskarn_ui::Picked p) {
        std::lock_guard lock(mutex_);
        picked_ = std::move(p);
    }

private:
    bool act(std::string_view what) override {
        if (what == "maximise") maximised_ = true;
        if (what == "unmaximise") maximised_ = false;
        event("window", "act", what);
        return true;
    }
    std::atomic<bool> maximised_{false};
    std::mutex mutex_;
    veskarn_ui::Picked picked_;
};

// Links and folders are reported, not opened, unless --open-links asks for the desktop's browser.
class ReportingOpener final : public core::platform::LinkOpener {
public:
    std::expected<void, core::platform::PlatformError> open(std::string_view link) const override {
        event("open", "link", link);
        return {};
    }
    std::expected<void, core::platform::PlatformError> show_folder(const fs::path& folder) const override {
        event("show_folder", "folder", veskarn_ui::path_text(folder.native()));
        return {};
    }
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "veskarn-invoke: " << problem << "\n"
              << "usage: veskarn-invoke --data DIR [--root DIR]... [--site http://127.0.0.1:PORT]\n"
                 "         [--catalog http://127.0.0.1:PORT] [--client-id ID] [--keys FILE]\n"
                 "         [--token-file FILE] [--proc DIR] [--version V] [--open-links]\n";
    std::exit(2);
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Options {
    fs::path data;
    std::vector<fs::path> roots;
    std::string site = "http://127.0.0.1:1";
    std::optional<std::string> catalog;
    std::string client_id = "veskarn-ui-local";
    std::optional<fs::path> keys;
    std::optional<fs::path> token_file;
    fs::path proc = "/proc";
    std::string version = "0.1.0";
    bool open_links = false;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--data") o.data = next();
        else if (a == "--root") o.roots.emplace_back(next());
        else if (a == "--site") o.site = next();
        else if (a == "--catalog") o.catalog = next();
        else if (a == "--client-id") o.client_id = next();
        else if (a == "--keys") o.keys = next();
        else if (a == "--token-file") o.token_file = next();
        else if (a == "--proc") o.proc = next();
        else if (a == "--version") o.version = next();
        else if (a == "--open-links") o.open_links = true;
        else usage("unknown option " + a);
    }
    if (o.data.empty() || !o.data.is_absolute()) usage("--data needs an absolute folder");
    // The harness speaks only to this computer.
    if (!core::addresses::local_http(o.site) && !o.site.starts_with("https://")) usage("--site is not an address");
    if (o.catalog && !core::addresses::local_http(*o.catalog) && !o.catalog->starts_with("https://"))
        usage("--catalog is not an address");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does: a large pack's install holds many folders open at once.
    veskarn_platform::linux_os::raise_descriptor_limit();
    const Options o = parse_options(argc, argv);

    // The program's own assembly, with what a harness must not touch replaced: the keyring (a
    // sign-in kept in memory), the user's data folder, the Mac places, the window and the browser.
    veskarn_ui::linux_parts::Setup setup;
    setup.addresses.site = o.site;
    setup.addresses.client_id = o.client_id;
    setup.addresses.catalog = o.catalog;
    setup.addresses.environment = core::addresses::Environment::Local;
    if (o.keys) {
        auto keys = core::keys::TrustedKeys::from_embedded(read_whole(*o.keys), core::addresses::Environment::Local);
        if (!keys) {
            for (const auto& m : keys.error().messages) std::cerr << "veskarn-invoke: keys: " << m << "\n";
            return 2;
        }
        setup.keys = std::move(*keys);
    } else {
        setup.keys.environment = core::addresses::Environment::Local;
    }
    setup.version = o.version;
    setup.user_agent = "VeskarnUI/" + o.version + " (local)";
    setup.mac_roots = {};  // no home, and the other Mac places under the data folder where nothing is
    setup.mac_roots.applications = o.data / ".no-applications";
    setup.mac_roots.volumes = o.data / ".no-volumes";
    setup.mac_roots.product_db = o.data / ".no-product.db";
    setup.game_roots = o.roots;
    setup.proc = o.proc;

    std::optional<core::secret::Secret> token;
    if (o.token_file) {
        token = core::secret::Secret::from_stored(core::secret::SecretBuffer(read_whole(*o.token_file)));
        if (!token) usage("the token file holds no token");
    }
    veskarn_ui::CoreParts parts;
    parts.credentials = std::make_unique<veskarn_ui::services::MemoryCredentials>(std::move(token));
    parts.app_paths = std::make_unique<veskarn_ui::services::FolderPaths>(o.data);
    if (!o.open_links) parts.opener = std::make_unique<ReportingOpener>();
    auto shell = std::make_shared<HarnessShell>();
    parts.shell = shell;
    veskarn_ui::linux_parts::fill(parts, std::move(setup));

    auto the_core = veskarn_ui::Core::make(std::move(parts));
    if (o.token_file) the_core->session->resume();

    veskarn_ui::WorkerPool pool;
    veskarn_ui::Table table;
    veskarn_ui::register_all(table);
    veskarn_ui::Invoker invoker(the_core, std::move(table), pool);

    std::mutex count_mutex;
    std::condition_variable all_done;
    std::size_t outstanding = 0;

    std::string line;
    std::uint64_t seq = 0;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto parsed = core::json::parse(line);
        if (parsed && parsed->get("pick")) {
            const auto* p = parsed->get("pick");
            veskarn_ui::Picked picked;
            if (auto s = p->as_str()) picked = {veskarn_ui::Picked::Kind::Folder, fs::path(std::string(*s))};
            shell->set_pick(std::move(picked));
            continue;
        }
        const std::uint64_t n = ++seq;
        const auto* cmd = parsed ? parsed->get("cmd") : nullptr;
        if (!cmd || !cmd->as_str()) {
            Writer w;
            w.begin_object().key("seq").u64(n).field("bad_line", "a line must be {\"cmd\":…,\"args\":{…}}").end_object();
            emit(w.text());
            continue;
        }
        veskarn_ui::Call call;
        call.name = std::string(*cmd->as_str());
        const auto* a = parsed->get("args");
        call.args = a ? *a : core::json::Value(core::json::Object{});
        {
            std::lock_guard lock(count_mutex);
            ++outstanding;
        }
        call.resolve = [n, &count_mutex, &all_done, &outstanding](veskarn_ui::Answer answer) {
            Writer w;
            w.begin_object().key("seq").u64(n);
            switch (answer.kind) {
                case veskarn_ui::Answer::Kind::Ok: w.key("ok").raw(answer.body); break;
                case veskarn_ui::Answer::Kind::Refused: w.key("refusal").raw(answer.body); break;
                case veskarn_ui::Answer::Kind::ArgumentError: w.field("error", answer.body); break;
            }
            w.end_object();
            emit(w.text());
            std::lock_guard lock(count_mutex);
            --outstanding;
            all_done.notify_all();
        };
        if (!invoker.on_invoke(std::move(call))) {
            Writer w;
            w.begin_object().key("seq").u64(n).field("not_handled", true).end_object();
            emit(w.text());
            std::lock_guard lock(count_mutex);
            --outstanding;
        }
    }
    {
        std::unique_lock lock(count_mutex);
        all_done.wait(lock, [&] { return outstanding == 0; });
    }
    std::fflush(stdout);
    // Threads of the program (sign-in waits, quit-when-done) may still run: end without
    // unwinding the shared state under them.
    std::_Exit(0);
}
