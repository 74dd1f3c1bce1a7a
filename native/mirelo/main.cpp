// Mirelo: the on-device model served over HTTP on the loopback interface.

#include <cstdlib>
#include <iostream>
#include <string>

#include <common/descriptor_limit.hpp>

#include "server.hpp"
#include "model/builtin_model.hpp"

int main() {
  const char* token = std::getenv("MIRELO_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::cerr << "MIRELO_TOKEN must be set.\n" << std::flush;
    return 2;
  }
  // Every client holds a descriptor and there is no connection limit.
  common::raiseDescriptorLimit();
  auto model = model::loadBuiltinModelFromEnvironment();
  if (!model) {
    std::cerr << model.error() << '\n' << std::flush;
    return 2;
  }
  return mirelo::serve(token, std::move(*model));
}
