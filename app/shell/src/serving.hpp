#pragma once

// What the asset schemes answer, decided without a display: the content type of a path and the
// content policy of each page, which is the configured one extended by the table's hash sources
// (and, for the main page, the isolation frame's origin; for the frame, its per-response nonce).

#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"

namespace veskarn_ui::serving {

std::string content_type(std::string_view path);

// Adds sources to one directive of a policy (appending the directive when it has none).
std::string extend_policy(std::string policy, std::string_view directive, const std::vector<std::string>& sources);

// The configured policy with the page's hashes and the frame's origin as a frame source.
std::string main_page_policy(std::string_view configured, const assets::Table& table, std::string_view page,
                             std::string_view frame_origin);

// The frame page's policy: nothing but its scripts (by nonce and hashes), framed only by the page.
std::string frame_policy(const assets::Table& table, std::string_view page, std::string_view nonce,
                         std::string_view main_origin);

}  // namespace veskarn_ui::serving
