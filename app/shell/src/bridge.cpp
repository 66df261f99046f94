/*
 * Decides whether a page's message becomes a call, queues that work on a thread of its own, and
 * wraps the replies. Admission runs from cheap checks to costly ones: size, outer JSON,
 * permission, then decryption and the parse of the arguments, and the first failure ends it with a
 * rejection. The queue keeps two lanes under one mutex; a caller first reserves room for a
 * message, then posts its task with the same byte count, and the worker gives the room back after
 * running it.
 */
#include "bridge.hpp"


#include <vector>

#include "base64.hpp"
#include "json.hpp"
#include "window_policy.hpp"

namespace veskarn_ui::bridge {

namespace json = veskarn_core::json;

namespace {

// A missing member and one that is not a string are reported alike, as "nonce missing" for the
// nonce.
std::expected<std::vector<std::uint8_t>, Rejection> bytes_of(const json::Value* v, std::string_view what) {
    auto text = v ? v->as_str() : std::nullopt;
    if (!text) return std::unexpected(Rejection{std::string(what) + " missing"});
    auto out = veskarn_core::base64::decode(*text);
    if (!out) return std::unexpected(Rejection{std::string(what) + " is not base64"});
    return std::move(*out);
}
}  // namespace

std::expected<Call, Rejection> admit(std::string_view message, std::string_view page_address,
                                     std::string_view window_label, const permissions::Resolved& table,
                                     const frame::Key& key) {
    if (message.size() > max_message_bytes) return std::unexpected(Rejection{"IPC message too large"});
    auto parsed = json::parse_with(message, max_message_bytes, 16);
    if (!parsed || !parsed->is_object()) return std::unexpected(Rejection{"malformed IPC message"});
    auto command = parsed->get("cmd") ? parsed->get("cmd")->as_str() : std::nullopt;
    if (!command) return std::unexpected(Rejection{"malformed IPC message"});
    // From here on a rejection also carries the command's name; the earlier ones leave it empty.
    const auto refuse = [&](std::string text) {
        return std::unexpected(Rejection{std::move(text), std::string(*command)});
    };
    // Permission is settled before the payload is looked at, so a refused command costs no
    // decryption.
    switch (permissions::check(table, *command, window_label, is_own_page(page_address))) {
        case permissions::Verdict::Ok: break;
        case permissions::Verdict::UnknownCommand:
            return refuse("command " + std::string(*command) + " not allowed");
        case permissions::Verdict::Denied:
            return refuse("command " + std::string(*command) + " denied");
        case permissions::Verdict::WrongWindow:
            return refuse("command " + std::string(*command) + " not allowed on this window");
        case permissions::Verdict::NotLocal:
            return refuse("command " + std::string(*command) + " not allowed from this origin");
    }
    const json::Value* payload = parsed->get("payload");
    if (!payload || !payload->is_object()) return refuse("IPC arguments not encrypted");
    auto content_type = payload->get("contentType") ? payload->get("contentType")->as_str() : std::nullopt;
    // A missing content type is an empty optional, which never equals the text, so it is refused
    // too.
    if (content_type != "application/json") return refuse("IPC arguments not JSON");
    auto nonce = bytes_of(payload->get("nonce"), "nonce");
    if (!nonce) return refuse(nonce.error().text);
    auto sealed = bytes_of(payload->get("data"), "ciphertext");
    if (!sealed) return refuse(sealed.error().text);
    auto plain = frame::open(key, *nonce, *sealed);
    if (!plain) {
        // A frame that is too short and one that fails authentication get the same text.
        switch (plain.error()) {
            case frame::OpenError::nonce_length: return refuse("invalid nonce length");
            case frame::OpenError::too_short:
            case frame::OpenError::not_authentic: return refuse("IPC arguments do not decrypt");
        }
    }
    auto args = json::parse_with(*plain, max_message_bytes, 64);
    if (!args || !args->is_object()) return refuse("IPC arguments are not a JSON object");
    return Call{std::string(*command), std::move(*args)};
}

// The result is a view into the message and lives no longer than its text. For
// {"callback":42,"cmd":"x"} it is "42"; without the comma after the digits there is none.
std::optional<std::string_view> call_number(std::string_view message) {
    constexpr std::string_view head = R"({"callback":)";
    if (!message.starts_with(head)) return std::nullopt;
    const std::string_view rest = message.substr(head.size());
    // Counting may reach 17, which is how a number that is too long is told from one of exactly 16
    // digits.
    std::size_t digits = 0;
    while (digits < rest.size() && digits <= 16 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // A whole number as the page's JSON writes it: 1 to 16 digits, no sign, no fraction.
    if (digits == 0 || digits > 16 || digits >= rest.size() || rest[digits] != ',') return std::nullopt;
    return rest.substr(0, digits);
}

AdmissionQueue::~AdmissionQueue() {
    {
        // The flag is set under the mutex so that the worker cannot miss it between testing its
        // condition and going to sleep. The lock is released before the join, because the worker
        // needs it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool AdmissionQueue::reserve(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    Lane& lane = lane_of(bytes);
    // Subtracting avoids overflow in a sum, and cannot wrap because the bytes taken never exceed
    // the bound. With 8,380,000 of the light lane's 8,388,608 bytes taken, 8,608 more fit and
    // 8,609 do not.
    if (bytes > lane.bound - lane.bytes) return false;
    lane.bytes += bytes;
    return true;
}

// The byte count must be the one reserved: it picks the lane again and is what the worker later
// subtracts.
void AdmissionQueue::post(std::size_t bytes, Task task) {
    std::lock_guard lock(mutex_);
    lane_of(bytes).tasks.emplace_back(bytes, std::move(task));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
}

void AdmissionQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !light_.tasks.empty() || !heavy_.tasks.empty(); });
        Lane& lane = !light_.tasks.empty() ? light_ : heavy_;
        // The light lane was empty, so an empty choice means both are; the wait then ended only
        // because of stopping_, and the queue is drained.
        if (lane.tasks.empty()) return;
        auto [bytes, task] = std::move(lane.tasks.front());
        lane.tasks.pop_front();
        // The task runs unlocked so that reserve and post do not wait for it.
        lock.unlock();
        task();
        // Destroys what the task captured before its room is given back, and while the mutex is
        // still free.
        task = nullptr;
        lock.lock();
        lane.bytes -= bytes;
    }
}

// The value is spliced in unescaped, so it must be complete JSON; empty text would leave a broken
// envelope. The reserve covers the 20 fixed characters.
std::string answer(std::string_view value_json) {
    std::string out;
    out.reserve(value_json.size() + 22);
    out += R"({"ok":true,"value":)";
    out += value_json;
    out += '}';
    return out;
}

std::string refusal(std::string_view refusal_json) {
    std::string out;
    out.reserve(refusal_json.size() + 25);
    out += R"({"ok":false,"refusal":)";
    out += refusal_json;
    out += '}';
    return out;
}

}  // namespace veskarn_ui::bridge
