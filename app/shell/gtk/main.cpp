// veskarn-ui: the desktop program. Start-up in a fixed order: the descriptor limit, the built-in
// trusted keys, the application context (on a thread with an 8 MiB stack), the identity check,
// the user agent, the single-instance guard (no start goes on without it), whether this start
// follows the program's own update, the command layer's shared state, then the window and the
// tray, and the event loop for the rest of the process's life.

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "addresses.hpp"
#include "config.hpp"
#include "context.hpp"
#include "desktop.hpp"
#include "instance.hpp"
#include "keys.hpp"
#include "linux.hpp"
#include "settings.hpp"
#include "wiring.hpp"

namespace {

[[noreturn]] void fatal(const std::string& message) {
    veskarn_platform::linux_os::say(message);
    std::_Exit(101);
}

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string_view>(v) : std::nullopt;
}

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

struct ContextJob {
    std::optional<std::expected<veskarn_ui::Context, std::string>> result;
};

// The context builder runs on a thread of its own with an 8 MiB stack.
veskarn_ui::Context build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    if (pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
        pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                auto* j = static_cast<ContextJob*>(data);
                try {
                    j->result = veskarn_ui::build_context(veskarn_ui::assets::Table(veskarn_ui::assets::generated::main_page));
                } catch (...) {
                    j->result.reset();  // reported below as a failed creation
                }
                return nullptr;
            },
            &job) != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        veskarn_platform::linux_os::say("the generated context failed during its creation" +
                                        (job.result ? ": " + job.result->error() : std::string()));
        std::_Exit(101);
    }
    return std::move(**job.result);
}

// A start that cannot go on: why, on standard error and in a dialog (when there is a display),
// then the fatal start-up status.
[[noreturn]] void refuse_start(int& argc, char**& argv, const std::string& why, std::string_view advice) {
    veskarn_platform::linux_os::say("veskarn-ui: " + why + ' ' + std::string(advice));
    if (gtk_init_check(&argc, &argv)) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                   "Veskarn UI cannot start");
        const std::string details = why + "\n\n" + std::string(advice);
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Veskarn UI cannot start");
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    } else {
        veskarn_platform::linux_os::say("veskarn-ui: no display to show this on");
    }
    std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veskarn_ui;
    namespace core = veskarn_core;
    veskarn_platform::linux_os::raise_descriptor_limit();
    veskarn_platform::linux_os::give_back_large_blocks();

    // 1. Trusted keys.
    auto keys = core::keys::TrustedKeys::from_embedded(core::config::trusted_keys, core::addresses::built_environment());
    if (!keys) {
        std::string text;
        for (const auto& m : keys.error().messages) text += (text.empty() ? "" : "; ") + m;
        fatal("the build checked these keys: " + text);
    }
    // 2. The application context.
    static Context context = build_context_on_thread();
    // 3. Identity.
    if (context.identifier != built_identifier() || context.product_name != built_product_name())
        fatal("built without its environment's desktop shell configuration");
    // 4, 5. User agent, updater.
    wiring::Started started;
    started.context = &context;
    started.keys = *keys;
    started.user_agent = user_agent(context.version, core::config::environment);
    started.updater_configured = updater_configured(context);
    // The single-instance guard, in the data folder: a second start brings the first one forward
    // and ends, whatever runtime or temporary folder either start was given. Without it two
    // programs would write the same settings, so a folder that cannot hold it ends the start
    // before anything is read or written there.
    veskarn_platform::linux_os::DataFolder paths{std::string(built_identifier())};
    auto folder = paths.data_folder();
    if (!folder)
        refuse_start(argc, argv, "There is no data folder: neither XDG_DATA_HOME nor HOME is an absolute path.",
                     "Start Veskarn UI from your desktop session, or set HOME.");
    static instance::Guard guard;
    {
        auto acquired = instance::Guard::acquire(*folder, built_identifier());
        if (!acquired) {
            const auto& error = acquired.error();
            // A start that must end within moments says so on standard error only: a dialog
            // would keep it waiting.
            if (error.kind == instance::GuardError::Kind::no_answer) {
                veskarn_platform::linux_os::say("veskarn-ui: " + std::string(instance::describe(error)) + ' ' +
                                                std::string(instance::advice(error)));
                std::_Exit(101);
            }
            refuse_start(argc, argv, instance::describe(error), instance::advice(error));
        }
        if (acquired->first == instance::Outcome::forwarded) return 0;
        guard = std::move(acquired->second);
    }
    started.data_folder = *folder;
    // 6. Reopened by the program's own update.
    started.reopened = core::settings::reopened_by_update(*folder, now_ms());
    started.guard = &guard;
    started.argv.assign(argv, argv + argc);

    if (!gtk_init_check(&argc, &argv)) fatal("Veskarn UI could not start: no display");
    static auto application = wiring::build(started);
    desktop::Options options;
    options.reopened = started.reopened;
    if (started.data_folder) options.data_folder = started.data_folder->string();
    options.trace_ipc = env("VESKARN_UI_TRACE_IPC").has_value();
#ifdef VESKARN_SHELL_TEST_SEAMS
    // The soak test's driver, run in the page as a user's clicks would be.
    if (auto file = env("VESKARN_UI_TEST_PAGE_SCRIPT")) {
        std::ifstream in{std::string(*file)};
        options.page_script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
#endif
    static desktop::Desktop shell(context, application->hooks(), options);
    std::string error;
    if (!shell.setup(error)) fatal("Veskarn UI could not start: " + error);
    shell.watch_instance(guard);
    application->started(shell);
    int code = shell.run();
    std::fflush(nullptr);
    // Threads of the command layer may still run: end the process without unwinding them.
    std::_Exit(code);
}
