// Detached tasks: work on a thread that nobody joins, for work that may
// outlive its caller (fan-outs over hosts, a call's downloads, the leader's
// worker and its heartbeat, the serving and signal threads).
//
// Ownership: the caller may return, and the objects around it may end, while
// the task still runs; on the way out the process ends around tasks that have
// not finished. So a task owns whatever it touches: it holds it by value or
// through shared ownership (std::shared_ptr captured by value), or touches
// only objects that live until the process ends; it never keeps a reference
// or pointer into its caller's stack or into an object that its caller owns.
#pragma once

#include <functional>
#include <string_view>

#include "base/logger.h"

namespace merrow::base {

// Runs `task` on a new detached thread named `name` (the system's tools show
// its first 15 bytes). A failure that escapes `task` (an exception) is a
// broken invariant: it is logged with its text and the thread's stack to
// `log` (standard error when `log` is null), and the process then aborts, as
// an escaped failure would end it anyway, now with a line that says why.
// Throws std::system_error when no thread can be started, as std::thread does.
// Any thread may call it.
void StartDetached(std::string_view name, LoggerPtr log, std::function<void()> task);

// StartDetached on a thread kept for such tasks, for short tasks started
// often (one per host of a fan-out): an idle kept thread takes the task, and
// when none is idle a new thread starts for it, so every task starts at once
// whatever the others do. A kept thread that finds no task for 2 s ends.
// The task's captures are released when it returns, as with its own thread.
// Throws std::system_error when no thread can be started for a task that no
// idle thread took.
void StartPooled(std::string_view name, LoggerPtr log, std::function<void()> task);

}  // namespace merrow::base
