/*
 * Turns a named call from the page into one JSON or plain-text answer. on_invoke looks the name up
 * in the table, has the row decode and check the arguments, then runs the bound work through
 * blocking, on the calling thread or on the pool. The descriptors' decode methods report a missing
 * or mistyped argument as text, while their check methods refuse with a RefusalView. The resolver
 * of a known call moves into a Reply whose copies share one Once, so the first answer wins
 * whichever thread gives it.
 */
#include "commands.hpp"

#include "settings.hpp"

#include <cmath>
#include <mutex>
#include <limits>

namespace veskarn_ui {

namespace json = veskarn_core::json;

Answer Answer::refused(const RefusalView& r) {
    Writer w;
    r.write(w);
    return {Kind::Refused, std::move(w).text()};
}

// ---- argument decoding ------------------------------------------------------------------------

namespace args {

namespace {

std::string_view kind_name(const Value& v) {
    switch (v.kind()) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return "a boolean";
        case json::Kind::Number: return "a number";
        case json::Kind::String: return "a string";
        case json::Kind::Array: return "an array";
        case json::Kind::Object: return "an object";
    }
    return "a value";
}

// An integral number within [lo, hi]; the parser keeps numbers as doubles, so only values a
// double holds exactly are accepted (larger ones would already have been rounded).
template <class N>
std::optional<N> integral(const Value& v) {
    const auto d = v.as_number();
    // Fractions such as 1.5 stop here, and so does NaN, which never equals itself; the infinities
    // pass and are caught by the range test below.
    if (!d || std::trunc(*d) != *d) return std::nullopt;
    constexpr double two53 = 9007199254740992.0;
    if (*d > two53 || *d < -two53) return std::nullopt;
    if (*d < static_cast<double>(std::numeric_limits<N>::min())) return std::nullopt;
    return static_cast<N>(*d);
}

}  // namespace

std::string missing(std::string_view key, std::string_view command) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string mistyped(std::string_view key, std::string_view command, std::string_view wanted, const Value& got) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected " +
           std::string(wanted) + ", got " + std::string(kind_name(got));
}

std::expected<std::string, std::string> Text::decode(const Value* m, std::string_view command) const {
    if (!m) return std::unexpected(missing(key, command));
    if (auto s = m->as_str()) return std::string(*s);
    return std::unexpected(mistyped(key, command, "a string", *m));
}

std::expected<std::optional<std::string>, std::string> OptText::decode(const Value* m, std::string_view command) const {
    // Unlike Text, a missing member is no error here: it and null both decode to none.
    if (!m || m->is_null()) return std::optional<std::string>{};
    if (auto s = m->as_str()) return std::optional<std::string>(std::string(*s));
    return std::unexpected(mistyped(key, command, "a string or null", *m));
}

std::expected<bool, std::string> Bool::decode(const Value* m, std::string_view command) const {
    if (!m) return std::unexpected(missing(key, command));
    if (auto b = m->as_bool()) return *b;
    return std::unexpected(mistyped(key, command, "a boolean", *m));
}

std::expected<std::int64_t, std::string> Int::decode(const Value* m, std::string_view command) const {
    if (!m) return std::unexpected(missing(key, command));
    if (auto n = integral<std::int64_t>(*m)) return *n;
    return std::unexpected(mistyped(key, command, "an integer", *m));
}

std::expected<std::uint64_t, std::string> UInt::decode(const Value* m, std::string_view command) const {
    if (!m) return std::unexpected(missing(key, command));
    // Decoding goes through the signed form, so -1 is mistyped and 0 is accepted; the 2^53 limit
    // of integral applies here too.
    if (auto n = integral<std::int64_t>(*m); n && *n >= 0) return static_cast<std::uint64_t>(*n);
    return std::unexpected(mistyped(key, command, "an unsigned integer", *m));
}

std::expected<std::vector<std::string>, std::string> TextList::decode(const Value* m, std::string_view command) const {
    if (!m) return std::unexpected(missing(key, command));
    const auto* items = m->as_array();
    if (!items) return std::unexpected(mistyped(key, command, "an array of strings", *m));
    std::vector<std::string> out;
    for (const auto& item : *items) {
        auto s = item.as_str();
        // One item that is not a string rejects the whole list, while an empty array gives an
        // empty list.
        if (!s) return std::unexpected(mistyped(key, command, "an array of strings", *m));
        out.emplace_back(*s);
    }
    return out;
}

Refusable<const veskarn_core::game::Game*> Flavor::check(const std::string& raw) const {
    if (const auto* g = veskarn_core::game::by_id(raw)) return g;
    return std::unexpected(RefusalView::invalid_request());
}

Refusable<std::vector<veskarn_core::wow_settings::Part>> WowParts::check(const Raw& raw) const {
    std::vector<veskarn_core::wow_settings::Part> parts;
    // The parts keep the order and any repeats of the ids; the first unknown id refuses the whole
    // request.
    for (const auto& id : raw) {
        const auto part = veskarn_core::wow_settings::part_by_id(id);
        if (!part) return std::unexpected(RefusalView::invalid_request());
        parts.push_back(*part);
    }
    return parts;
}

Refusable<std::optional<veskarn_core::pack::Resolution>> Resolution::check(const Raw& raw) const {
    // None is a valid choice and passes through as none; only a text that names no resolution is
    // refused.
    if (!raw) return std::optional<veskarn_core::pack::Resolution>{};
    auto r = veskarn_core::pack::resolution(*raw);
    if (!r) return std::unexpected(RefusalView::invalid_request());
    return r;
}

}  // namespace args

// ---- the table --------------------------------------------------------------------------------

bool Table::is_admin(Core& core) {
    const auto snapshot = core.session->snapshot();
    // An account whose snapshot holds no role is not an admin.
    return snapshot.role && *snapshot.role == 2;
}

const Table::Row* Table::find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> Table::names() const {
    std::vector<std::string> out;
    for (const auto& [name, row] : rows_) out.push_back(name);
    return out;
}

const std::vector<std::string>& command_names() {
    // Built once, on first use, from a temporary table; registering stores the rows but runs no
    // command. The map's key order makes the list sorted.
    static const std::vector<std::string> names = [] {
        Table table;
        register_all(table);
        return table.names();
    }();
    return names;
}

struct Reply::Once {
    std::mutex mutex;
    std::function<void(Answer)> resolve;  // empty once answered
    // Runs when the last copy of the Reply goes, so no other thread can still hold it and no lock
    // is needed. An exception must not leave a destructor, hence the empty catch.
    ~Once() {
        if (!resolve) return;
        try {
            resolve(Answer::refused(RefusalView::internal()));
        } catch (...) {
        }
    }
};

Reply::Reply(std::function<void(Answer)> resolve) : once_(std::make_shared<Once>()) {
    once_->resolve = std::move(resolve);
}

void Reply::operator()(Answer answer) const {
    std::function<void(Answer)> resolve;
    {
        std::lock_guard lock(once_->mutex);
        resolve = std::move(once_->resolve);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly: later
        // calls and the destructor both test it. The resolver itself runs after the lock is
        // released, so a slow one does not hold up another copy.
        once_->resolve = nullptr;
    }
    if (!resolve) return;
    try {
        resolve(std::move(answer));
    } catch (...) {
        // The shell's reply channel failing must not end the thread that answers.
    }
}

std::optional<Answer> blocking(const std::shared_ptr<Core>& core, const Table::Work& work, const Reply& reply) {
    // One reading of settings.json for the whole command, so its answer is of one moment.
    const veskarn_core::settings::Snapshot settings_reading;
    try {
        return work(*core, reply);
    } catch (...) {
        // If the work had already answered through the reply before throwing, this answer is
        // dropped as the second one.
        return Answer::refused(RefusalView::internal());
    }
}

bool Invoker::on_invoke(Call call) {
    const Table::Row* row = table_.find(call.name);
    // An unknown name leaves the resolver uncalled, so the caller still has to answer.
    if (!row) return false;
    // Bad arguments, a failed admin test and a refused value all arrive here as a ready Answer,
    // before any work starts. A throw becomes "internal", so the resolver is still reached.
    std::expected<Table::Work, Answer> prepared = [&] {
        try {
            return row->prepare(*core_, call.args);
        } catch (...) {
            return std::expected<Table::Work, Answer>(std::unexpected(Answer::refused(RefusalView::internal())));
        }
    }();
    Reply reply(std::move(call.resolve));
    if (!prepared) {
        reply(std::move(prepared.error()));
        return true;
    }
    // Sync, Direct and Later rows all run on the calling thread. A Later row normally returns
    // none, having passed the reply on.
    if (row->run != Table::Run::Async) {
        if (auto answer = blocking(core_, *prepared, reply)) reply(std::move(*answer));
        return true;
    }
    // The work holds its own reference to Core for as long as it runs.
    pool_->submit([core = core_, work = std::move(*prepared), reply]() mutable {
        auto answer = blocking(core, work, reply);
        // The work with its captured values, and then this task's reference to Core, are released
        // before the answer goes out, so whoever receives it does not find this task still holding
        // them.
        work = nullptr;
        core.reset();
        if (answer) reply(std::move(*answer));
    });
    return true;
}

}  // namespace veskarn_ui
