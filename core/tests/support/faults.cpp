/*
 * Counts the file-system steps of a piece of work through an fsx fault hook and interferes at the
 * k-th, either by returning an errno or by ending a forked child.
 */
#include "faults.hpp"

#include "fsx.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace veskarn_test {

namespace fsx = veskarn_core::fsx;

bool at_step(int k, int fault, const std::function<void()>& work) {
    int steps = 0;
    if (fault == kKill) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            fsx::ScopedFault kill([&](fsx::Step, std::string_view) {
                // Status 9 marks the kill, while work that finishes first exits with 0, so the
                // parent can tell whether step k was reached.
                if (++steps == k) ::_exit(9);
                return 0;
            });
            work();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 9;
    }
    bool reached = false;
    fsx::ScopedFault failing([&](fsx::Step, std::string_view) {
        // With k = 3, steps 1 and 2 pass, step 3 gets the fault, and later steps pass again.
        if (++steps != k) return 0;
        reached = true;
        return fault;
    });
    work();
    return reached;
}

std::string fault_name(int fault) {
    if (fault == kKill) return "killed";
    if (fault == EIO) return "EIO";
    if (fault == ENOSPC) return "ENOSPC";
    return std::to_string(fault);
}

}  // namespace veskarn_test
