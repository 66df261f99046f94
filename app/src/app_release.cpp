/*
 * Reports which application version is still waiting to go out to everyone, and can promote it.
 * Both commands obtain release lines through the session, pass an error on as a refusal, and
 * otherwise let app_release_view reduce the lines to a view. No waiting version is a normal result
 * and reaches the page as null.
 */
#include "app_release.hpp"

#include "groups.hpp"

namespace veskarn_ui::commands {

namespace publishing = veskarn_core::publishing;

void AppReleaseView::write(Writer& w) const {
    w.begin_object().field("version", version).field("here", here).field("due", due).end_object();
}

// How long a beta version runs on the admin's own computer before it is due for everyone.
inline constexpr std::int64_t due_after_ms = 10'800'000;

std::optional<AppReleaseView> app_release_view(Core& core, const publishing::AppLines& lines) {
    const auto waiting = lines.waiting();
    if (!waiting) return std::nullopt;
    AppReleaseView v{waiting->version, waiting->version == core.version, false};
    // A version not running here, or one without a publication time, stays not due. The limit is
    // inclusive: published at 1'000'000 ms, it becomes due at 11'800'000.
    if (v.here && waiting->pub_date) v.due = core.now() - *waiting->pub_date >= due_after_ms;
    return v;
}

namespace {

Refusable<std::optional<AppReleaseView>> app_release_state(Core& core) {
    auto lines = publishing::app_lines(*core.session);
    if (!lines) return std::unexpected(RefusalView::of(lines.error()));
    return app_release_view(core, *lines);
}

Refusable<std::optional<AppReleaseView>> app_release_everyone(Core& core) {
    auto lines = publishing::promote_app(*core.session);
    if (!lines) return std::unexpected(RefusalView::of(lines.error()));
    return app_release_view(core, *lines);
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

Answer app_release_state(Core& core) { return answer_of(commands::app_release_state(core)); }
Answer app_release_everyone(Core& core) { return answer_of(commands::app_release_everyone(core)); }

}  // namespace veskarn_ui::entry
