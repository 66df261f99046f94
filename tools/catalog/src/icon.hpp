#pragma once

#include <cstdint>
#include <string>

namespace veskarn_catalog {

// A small square PNG picture of one colour, chosen by the project id, standing in for a
// project's icon.
std::string icon_png(std::uint64_t project);

}  // namespace veskarn_catalog
