#pragma once

// The IPC bridge's decisions, without a display: a message from the page (as the isolation frame
// forwards it) is admitted only when it comes from the window "main" on the program's own page,
// names a command of the permission table, and its arguments open under the frame key. Answers
// travel back as an envelope, because WebKit's own error reply can carry only a plain text.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "frame.hpp"
#include "json.hpp"
#include "permissions.hpp"

namespace veskarn_ui::bridge {

// The name of the script message handler the page posts to.
inline constexpr std::string_view handler_name = "veskarn";

// The largest arguments the page sends are a pasted profile's: an import of at most 1,000,000
// characters and a name of at most 200 (the command counts code points). Written as JSON text
// (the page's JSON.stringify, then UTF-8), no character takes more than 6 bytes: a control
// character is written \u00XX; a quote or a backslash takes 2, a character past U+FFFF 4 (a
// lone surrogate, 6 bytes as \uDXXX, is no text the command reads: its parse refuses it). The
// other members (keys, the add-on and profile ids, the capture's number) fit in 4 KiB.
inline constexpr std::size_t max_text_characters = 1'000'000 + 200;
inline constexpr std::size_t max_json_bytes_per_character = 6;
inline constexpr std::size_t max_arguments_bytes = max_text_characters * max_json_bytes_per_character + 4096;
// The frame seals the arguments (the tag follows them) and writes them in base64, in the message
// beside the command's name, the call's number and the nonce, which fit in 1 KiB.
constexpr std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
inline constexpr std::size_t max_message_bytes = base64_length(max_arguments_bytes + frame::tag_bytes) + 1024;

// The messages waiting for admission, in bytes: a message that would take a lane past its bound
// is turned away at once. Most calls are light and wait in a lane of their own, which goes first.
inline constexpr std::size_t light_message_bytes = 64 * 1024;
inline constexpr std::size_t light_waiting_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t heavy_waiting_bytes = 64 * 1024 * 1024;

struct Call {
    std::string command;
    veskarn_core::json::Value args;  // a JSON object, as the page sent it
};

// Why a call was turned away; the text is the plain rejection the page receives.
struct Rejection {
    std::string text;
    std::string command = {};  // the command the message named, when it got that far
};

std::expected<Call, Rejection> admit(std::string_view message, std::string_view page_address,
                                     std::string_view window_label, const permissions::Resolved& table,
                                     const frame::Key& key);

// The call's number, with which its answer goes back to the page: the page's bridge writes each
// message as {"callback":<digits>,...}. None for any other text, which is answered by no one.
std::optional<std::string_view> call_number(std::string_view message);

// The messages waiting for admission and the one thread that admits them, started with the first.
// Each lane runs its messages in the order they came, the light lane before the heavy one. Room is
// taken for a message before it is queued, and freed when its admission ends. Only one thread
// (the GTK thread) takes room and posts.
class AdmissionQueue {
public:
    using Task = std::move_only_function<void()>;
    AdmissionQueue() = default;
    AdmissionQueue(const AdmissionQueue&) = delete;
    AdmissionQueue& operator=(const AdmissionQueue&) = delete;
    // Ends after the messages already queued.
    ~AdmissionQueue();

    // Takes room for a message of that many bytes in its lane; false when the lane has none left.
    bool reserve(std::size_t bytes);
    // Queues the admission of a message whose room was taken.
    void post(std::size_t bytes, Task task);

private:
    struct Lane {
        std::deque<std::pair<std::size_t, Task>> tasks;
        std::size_t bytes = 0;  // taken, until each admission ends
        std::size_t bound;
    };
    Lane& lane_of(std::size_t bytes) { return bytes <= light_message_bytes ? light_ : heavy_; }
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    Lane light_{{}, 0, light_waiting_bytes};
    Lane heavy_{{}, 0, heavy_waiting_bytes};
    bool stopping_ = false;
    std::thread thread_;
};

// {"ok":true,"value":<value>} and {"ok":false,"refusal":<refusal object>}; both inputs are JSON.
std::string answer(std::string_view value_json);
std::string refusal(std::string_view refusal_json);

}  // namespace veskarn_ui::bridge
