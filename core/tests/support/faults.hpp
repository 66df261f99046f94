#pragma once

// A piece of work cut at one of its file-system steps: the step failing with an errno, or the
// process killed just before it.

#include <functional>
#include <string>

namespace veskarn_test {

// The fault that kills rather than fails: the work runs in a child process that ends there.
inline constexpr int kKill = -1;

// Runs `work` with its k-th file-system step (counted from 1) failing with `fault`, or, for
// kKill, in a child process that ends just before that step. True when the work reached it.
bool at_step(int k, int fault, const std::function<void()>& work);

// "killed", "EIO" or "ENOSPC" (else the number), for the text of a case.
std::string fault_name(int fault);

}  // namespace veskarn_test
