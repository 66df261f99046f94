#pragma once

// The IPC bridge's decisions, without a display: a message from the page (as the isolation frame
// forwards it) is admitted only when it comes from the window "main" on the program's own page,
// names a command of the permission table, and its arguments open under the frame key. Answers
// travel back as an envelope, because WebKit's own error reply can carry only a plain text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "frame.hpp"
#include "json.hpp"
#include "permissions.hpp"

namespace veskarn_ui::bridge {

// The name of the script message handler the page posts to.
inline constexpr std::string_view handler_name = "veskarn";

// Far above anything the page sends (its largest calls carry a pack's settings): a message past
// it is turned away before any of it is parsed or decrypted.
inline constexpr std::size_t max_message_bytes = 1024 * 1024;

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

// {"ok":true,"value":<value>} and {"ok":false,"refusal":<refusal object>}; both inputs are JSON.
std::string answer(std::string_view value_json);
std::string refusal(std::string_view refusal_json);

}  // namespace veskarn_ui::bridge
