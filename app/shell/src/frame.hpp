#pragma once

// The isolation frame's side of every IPC call: the frame encrypts a call's arguments with
// AES-256-GCM under a key made fresh at each start, and the shell opens them again before the
// call is checked and decoded. OpenSSL does the cipher (libsodium's AES-GCM needs AES-NI).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace veskarn_ui::frame {

using Key = std::array<std::uint8_t, 32>;
inline constexpr std::size_t nonce_bytes = 12;
inline constexpr std::size_t tag_bytes = 16;

// A key from the system's secure random source; none when it cannot give one.
std::optional<Key> new_key();

enum class OpenError { nonce_length, too_short, not_authentic };

// Ciphertext is the frame's output: the encrypted bytes followed by the 16-byte tag.
std::expected<std::string, OpenError> open(const Key& key, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> ciphertext);
// The frame's operation, for tests and tools: the encrypted bytes followed by the tag.
std::string seal(const Key& key, std::span<const std::uint8_t> nonce, std::string_view plain);

}  // namespace veskarn_ui::frame
