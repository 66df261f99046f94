#pragma once

// macOS implementations of the core's platform interfaces.

#include "paths.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veskarn_platform::macos::path_policy {

// The file-name policy shipped for macOS: every name must pass the Windows rules, and names
// that differ only in letter case or in Unicode normalisation denote the same file. Holds no
// state; one instance serves every thread.
class MacPathPolicy final : public veskarn_core::paths::PathPolicy {
public:
    std::string_view name() const override { return "macOS"; }
    std::optional<std::string> check(const veskarn_core::paths::RelPath& path) const override;
    std::string same_file_key(std::string_view path) const override;
    bool refuses_on_disk(const struct stat&) const override { return false; }
};

}  // namespace veskarn_platform::macos::path_policy
