#pragma once

// The reader of what the in-game creator add-on saved: its SavedVariables file turned into a
// `Capture`, strictly, naming the first member that is wrong.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "game.hpp"
#include "pack.hpp"

namespace veskarn_core::pack {

// The most a capture file may hold; the game folder reader reads at most this much.
inline constexpr std::size_t max_capture_bytes = 8'388'608;

// The capture held by a SavedVariables text, read for the game whose folder the file came
// from (Forever Beta reads as Forever). Errors: the parse kind (item: the reader's failure as
// text), no_capture, or the key kind naming the offending member.
std::expected<Capture, PackError> read_capture(std::string_view text, const game::Game& game);

}  // namespace veskarn_core::pack
