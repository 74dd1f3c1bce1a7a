#pragma once
// Servers hold a descriptor per client for as long as it is served, so they
// take the whole allowance the system grants instead of a soft default that
// may be a few hundred.

namespace common {

// Raises the soft open-files limit to the hard one. Best effort: on failure
// the soft limit stays as it was.
void raiseDescriptorLimit();

}  // namespace common
