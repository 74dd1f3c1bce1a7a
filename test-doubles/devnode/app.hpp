#pragma once

#include "options.hpp"

namespace devnode {

// Runs the development node until a signal, the parent's death or an exit control; returns the exit code.
int runDevNode(const Options& options);

}  // namespace devnode
