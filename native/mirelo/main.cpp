// Mirelo: the on-device model served over HTTP on the loopback interface.

#include <cstdlib>
#include <iostream>
#include <string>

#include "Server.hpp"
#include "model/BuiltinModel.hpp"

int main() {
  const char* token = std::getenv("MIRELO_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::cerr << "MIRELO_TOKEN must be set.\n" << std::flush;
    return 2;
  }
  auto model = model::loadBuiltinModelFromEnvironment();
  if (!model) {
    std::cerr << model.error() << '\n' << std::flush;
    return 2;
  }
  return mirelo::serve(token, std::move(*model));
}
