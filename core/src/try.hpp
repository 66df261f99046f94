#pragma once

// The one way a failure is passed up. Errors are values (`std::expected<T, E>`); a step whose
// failure is the caller's failure too is written
//
//     VESKARN_TRY(folder, game_folder(core, g));   // folder: the step's expected, holding a value
//
// which declares `folder` as the step's result and, when it holds an error, returns that error
// from the calling function (whose error type must take it). Standard C++ (no statement
// expressions), so the build stays -Wpedantic clean; a step whose error becomes another type is
// written out where it happens.

#include <expected>
#include <utility>

#define VESKARN_TRY(name, ...)  \
    auto name = (__VA_ARGS__); \
    if (!name) return std::unexpected(std::move(name).error())
