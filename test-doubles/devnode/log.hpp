#pragma once

#include <exception>
#include <string_view>

namespace devnode {

// One line on standard error with the daemon's "YYYY/MM/DD HH:MM:SS " stamp.
void logLine(std::string_view text);

// Completion handler of spawned tasks: a task that throws is logged, never rethrown.
void logTaskFailure(std::exception_ptr failure);

}  // namespace devnode
