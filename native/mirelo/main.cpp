// Mirelo: the on-device model served over HTTP on the loopback interface.

#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "server.hpp"
#include "model/gguf/gguf_backend.hpp"

namespace {

// Every client holds a descriptor for as long as it is served and there is no
// connection limit, so take the whole allowance the system grants instead of
// a soft default that may be a few hundred. Best effort: on failure the soft
// limit stays as it was.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  const char* token = std::getenv("MIRELO_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::cerr << "MIRELO_TOKEN must be set.\n" << std::flush;
    return 2;
  }
  raiseDescriptorLimit();
  // MIRELO_MODEL serves a GGUF file; otherwise the built-in model answers.
  auto model = model::gguf::loadModelFromEnvironment();
  if (!model) {
    std::cerr << model.error() << '\n' << std::flush;
    return 2;
  }
  return mirelo::serve(token, std::move(*model));
}
