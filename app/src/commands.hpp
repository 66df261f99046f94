#pragma once

// The one entry through which the page reaches the back end: a call names a command and carries
// one JSON object of arguments; the command table matches the name exactly, decodes the arguments
// the command declares, and answers the call exactly once, either at once on the calling thread
// (the light commands) or from a worker of the pool (every other command).
//
// Every command is declared once, in the table of registry.cpp: its name, how it runs, its admin
// gate and its arguments (the small descriptors below), with its entry: a function of `Core&` and
// the decoded values, declared in groups.hpp and defined at the end of its group's source file.
// The shell's permissions are derived from the same table.

#include "core.hpp"
#include "pack.hpp"
#include "pool.hpp"
#include "reply.hpp"
#include "wow_settings.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace veskarn_ui {

// A refusal as the page receives it: {"code","message"}; a folder that is there but could not be
// opened adds its path, and a page the browser did not open its address, which the page offers to
// copy ({"code","message","path"} or {"code","message","address"}).
struct RefusalView {
    std::string_view code;
    std::string_view message;
    std::optional<std::string> path = std::nullopt;
    std::optional<std::string> address = std::nullopt;

    static RefusalView of(const veskarn_core::session::Refusal& r) { return {r.code, r.message}; }
    // A row of the refusal table, by its code (a literal checked when compiled, or a `Code`).
    static RefusalView named(veskarn_core::session::CodeText code) { return of(veskarn_core::session::refusal(code)); }
    static RefusalView named(veskarn_core::session::Code code) { return of(veskarn_core::session::refusal(code)); }
    static RefusalView internal() { return {"internal", "Something went wrong inside the app. Try again."}; }
    static RefusalView invalid_request() { return {"invalid_request", "That request isn't one this app makes."}; }

    static RefusalView not_opened(const std::filesystem::path& folder) {
        RefusalView v = named("folder_not_opened");
        v.path = path_text(folder.native());
        return v;
    }
    // The browser did not take the address: the user opens it in a browser of their own.
    static RefusalView link_unopened(std::string link) {
        RefusalView v = named("link_unavailable");
        v.address = std::move(link);
        return v;
    }

    void write(Writer& w) const {
        w.begin_object().field("code", code).field("message", message);
        if (path) w.field("path", *path);
        if (address) w.field("address", *address);
        w.end_object();
    }
    friend bool operator==(const RefusalView&, const RefusalView&) = default;
};

template <class T>
using Refusable = std::expected<T, RefusalView>;

// How a call ended.
struct Answer {
    enum class Kind {
        Ok,             // body: the result's JSON text
        Refused,        // body: the refusal's JSON text {"code","message"}
        ArgumentError,  // body: a plain text naming the key and the command (never a refusal object)
    };
    Kind kind = Kind::Ok;
    std::string body;

    static Answer ok(std::string json) { return {Kind::Ok, std::move(json)}; }
    // The answer of a command that has nothing to answer.
    static Answer null() { return ok("null"); }
    static Answer refused(const RefusalView& r);
    static Answer argument_error(std::string text) { return {Kind::ArgumentError, std::move(text)}; }
    friend bool operator==(const Answer&, const Answer&) = default;
};

// One call as the shell delivers it. The resolver is called exactly once when the call is handled.
struct Call {
    std::string name;
    veskarn_core::json::Value args;  // the arguments object (anything else is an argument error)
    std::function<void(Answer)> resolve;
};

// The answer of a call, given from whichever thread ends its work (the opener's watcher answers a
// link once the browser's verdict is known). Copies share one answer: the first one given goes
// to the caller and later ones are dropped; a reply dropped unanswered answers "internal", so no
// call is ever left without an answer.
class Reply {
public:
    explicit Reply(std::function<void(Answer)> resolve);
    void operator()(Answer answer) const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

// ---------------------------------------------------------------------------------------------
// Results: how a body's value becomes the reply's JSON.

namespace reply {

template <class T>
concept View = requires(const T& v, Writer& w) { v.write(w); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void write(Writer& w, const T& value) {
    if constexpr (View<T>) {
        value.write(w);
    } else if constexpr (std::same_as<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
        w.str(value);
    } else if constexpr (std::same_as<T, std::nullptr_t>) {
        w.null();
    } else if constexpr (is_optional<T>::value) {
        if (value) write(w, *value);
        else w.null();
    } else if constexpr (std::same_as<T, std::map<std::string, std::string>> ||
                         std::same_as<T, std::map<std::string, bool>>) {
        w.begin_object();
        for (const auto& [k, v] : value) {
            w.key(k);
            write(w, v);
        }
        w.end_object();
    } else {
        static_assert(sizeof(T) == 0, "no reply form for this result type");
    }
}

template <class T>
struct is_refusable : std::false_type {};
template <class T>
struct is_refusable<std::expected<T, RefusalView>> : std::true_type {};

// The answer of a body's result: a plain value, void (null), or a value-or-refusal.
template <class R>
Answer answer_of(R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::same_as<T, Answer>) {
        return std::forward<R>(result);
    } else if constexpr (is_refusable<T>::value) {
        if (!result) return Answer::refused(result.error());
        if constexpr (std::is_void_v<typename T::value_type>) {
            return Answer::ok("null");
        } else {
            Writer w;
            write(w, *result);
            return Answer::ok(std::move(w).text());
        }
    } else {
        Writer w;
        write(w, result);
        return Answer::ok(std::move(w).text());
    }
}

}  // namespace reply

// ---------------------------------------------------------------------------------------------
// Argument descriptors. Decoding gives the shell's argument error (a plain text); `check` then
// turns a decoded value into what the body takes, or refuses "invalid_request" before any work.

namespace args {

using veskarn_core::json::Value;

std::string missing(std::string_view key, std::string_view command);
std::string mistyped(std::string_view key, std::string_view command, std::string_view wanted, const Value& got);

struct Text {
    std::string_view key;
    using Raw = std::string;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const;
    Refusable<Raw> check(Raw raw) const { return raw; }
};

// Null or a missing member is none.
struct OptText {
    std::string_view key;
    using Raw = std::optional<std::string>;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const;
    Refusable<Raw> check(Raw raw) const { return raw; }
};

struct Bool {
    std::string_view key;
    using Raw = bool;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const;
    Refusable<Raw> check(Raw raw) const { return raw; }
};

// A JSON integer within signed 64 bits (release numbers).
struct Int {
    std::string_view key;
    using Raw = std::int64_t;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const;
    Refusable<Raw> check(Raw raw) const { return raw; }
};

// A JSON integer within unsigned 64 bits (indexes).
struct UInt {
    std::string_view key;
    using Raw = std::uint64_t;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const;
    Refusable<Raw> check(Raw raw) const { return raw; }
};

struct TextList {
    std::string_view key;
    using Raw = std::vector<std::string>;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const;
    Refusable<Raw> check(Raw raw) const { return raw; }
};

// A game id: "retail", "forever" or "forever-beta" exactly; any other text "invalid_request".
struct Flavor {
    std::string_view key = "flavor";
    using Raw = std::string;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const {
        return Text{key}.decode(member, command);
    }
    Refusable<const veskarn_core::game::Game*> check(const Raw& raw) const;
};

// A list of WoW settings part ids ("keybinds", …); an unknown id "invalid_request".
struct WowParts {
    std::string_view key = "parts";
    using Raw = std::vector<std::string>;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const {
        return TextList{key}.decode(member, command);
    }
    Refusable<std::vector<veskarn_core::wow_settings::Part>> check(const Raw& raw) const;
};

// A pasted profile's resolution name or null; any other text "invalid_request".
struct Resolution {
    std::string_view key = "resolution";
    using Raw = std::optional<std::string>;
    std::expected<Raw, std::string> decode(const Value* member, std::string_view command) const {
        return OptText{key}.decode(member, command);
    }
    Refusable<std::optional<veskarn_core::pack::Resolution>> check(const Raw& raw) const;
};

}  // namespace args

// ---------------------------------------------------------------------------------------------
// The table

class Table {
public:
    enum class Run {
        Sync,    // answered at once on the calling thread
        Async,   // the body runs on the worker pool
        Direct,  // an asynchronous command without pool work (reads one cell and answers)
        Later,   // the body runs at once on the calling thread and hands its `Reply` on
    };

    // The bound work: its answer, or none when it handed the reply on (a `later` row).
    using Work = std::function<std::optional<Answer>(Core&, const Reply&)>;
    // Decodes and checks the arguments; the answer at once when they fail, else the bound work.
    using Prepare = std::function<std::expected<Work, Answer>(Core&, const veskarn_core::json::Value&)>;

    struct Row {
        Run run;
        Prepare prepare;
    };

    // A row whose body is f(Core&, decoded values...) with the descriptors' values in order.
    // With `admin`, the account's role is tested between decoding and checking the arguments:
    // anyone but a signed-in admin is refused "no_access" and no work starts.
    template <class F, class... A>
    void add(std::string_view name, Run run, bool admin, F f, A... descriptors) {
        std::string command(name);
        Prepare prepare = [command, admin, f = std::move(f), descriptors...](
                              Core& core, const veskarn_core::json::Value& arguments)
            -> std::expected<Work, Answer> {
            if (!arguments.is_object())
                return std::unexpected(Answer::argument_error("invalid args for command " + command +
                                                              ": the arguments are not a JSON object"));
            // Decode every argument in order, the first failure reported; then check the values.
            std::optional<std::string> failed;
            // A braced list runs its parts from left to right: the parameter order.
            std::tuple<typename A::Raw...> raw{decode_one(descriptors, arguments, command, failed)...};
            if (failed) return std::unexpected(Answer::argument_error(std::move(*failed)));
            if (admin && !is_admin(core)) return std::unexpected(Answer::refused(RefusalView::named("no_access")));
            std::optional<RefusalView> refused;
            auto checked = std::apply(
                [&](auto&... r) {
                    return std::tuple<decltype(check_one(descriptors, std::move(r), refused))...>{
                        check_one(descriptors, std::move(r), refused)...};
                },
                raw);
            if (refused) return std::unexpected(Answer::refused(*refused));
            return [f, checked = std::move(checked)](Core& core, const Reply& answer) mutable -> std::optional<Answer> {
                return std::apply(
                    [&](auto&... v) -> std::optional<Answer> {
                        if constexpr (std::is_invocable_v<F&, Core&, const Reply&, decltype(std::move(v))...>) {
                            f(core, answer, std::move(v)...);
                            return std::nullopt;
                        } else if constexpr (std::is_void_v<decltype(f(core, std::move(v)...))>) {
                            f(core, std::move(v)...);
                            return Answer::null();
                        } else {
                            return reply::answer_of(f(core, std::move(v)...));
                        }
                    },
                    checked);
            };
        };
        rows_[std::move(command)] = Row{run, std::move(prepare)};
    }

    template <class F, class... A>
    void sync(std::string_view name, F f, A... descriptors) {
        add(name, Run::Sync, false, std::move(f), descriptors...);
    }
    template <class F, class... A>
    void async(std::string_view name, F f, A... descriptors) {
        add(name, Run::Async, false, std::move(f), descriptors...);
    }
    template <class F, class... A>
    void direct(std::string_view name, F f, A... descriptors) {
        add(name, Run::Direct, false, std::move(f), descriptors...);
    }
    // A command whose body answers through the `Reply` it is handed (its entry takes the Reply
    // after Core), from whichever thread ends the work; no pool thread waits for it.
    template <class F, class... A>
    void later(std::string_view name, F f, A... descriptors) {
        add(name, Run::Later, false, std::move(f), descriptors...);
    }
    // An asynchronous command of a signed-in admin only.
    template <class F, class... A>
    void admin(std::string_view name, F f, A... descriptors) {
        add(name, Run::Async, true, std::move(f), descriptors...);
    }

    const Row* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    static bool is_admin(Core& core);

    template <class D>
    static typename D::Raw decode_one(const D& d, const veskarn_core::json::Value& arguments,
                                      const std::string& command, std::optional<std::string>& failed) {
        if (failed) return typename D::Raw{};
        auto r = d.decode(arguments.get(d.key), command);
        if (!r) {
            failed = std::move(r.error());
            return typename D::Raw{};
        }
        return std::move(*r);
    }
    template <class D, class R>
    static auto check_one(const D& d, R raw, std::optional<RefusalView>& refused) {
        using Out = typename decltype(d.check(std::move(raw)))::value_type;
        if (refused) return Out{};
        auto r = d.check(std::move(raw));
        if (!r) {
            refused = r.error();
            return Out{};
        }
        return std::move(*r);
    }

    std::map<std::string, Row, std::less<>> rows_;
};

// The table of every command (registry.cpp): each name once, in any order.
void register_all(Table& table);

// The names of every command, sorted: what the shell's permissions grant.
const std::vector<std::string>& command_names();

// The invoke handler the shell calls for every call: matches the name exactly (case and blanks
// count), and answers the call once. False, without answering, for a name that is no command.
class Invoker {
public:
    Invoker(std::shared_ptr<Core> core, Table table, WorkerPool& pool)
        : core_(std::move(core)), table_(std::move(table)), pool_(&pool) {}

    bool on_invoke(Call call);

    Core& core() { return *core_; }
    const Table& table() const { return table_; }

private:
    std::shared_ptr<Core> core_;
    Table table_;
    WorkerPool* pool_;
};

// The blocking-work pattern: runs the work with its own reference to Core and gives the answer
// to send, none when the work handed the reply on; a work that throws answers "internal" and
// touches nothing else.
std::optional<Answer> blocking(const std::shared_ptr<Core>& core, const Table::Work& work, const Reply& reply);

}  // namespace veskarn_ui
