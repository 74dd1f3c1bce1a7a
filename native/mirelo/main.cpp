// Mirelo: the on-device model served over HTTP on the loopback interface.

#include <cstdlib>
#include <iostream>
#include <string>

#include <common/descriptor_limit.hpp>
#include "diagnostics.hpp"
#include "server.hpp"
#include "model/gguf/gguf_backend.hpp"

int main() {
  mirelo::prepareStandardStreams();
  const char* token = std::getenv("MIRELO_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::cerr << "MIRELO_TOKEN must be set.\n" << std::flush;
    return 2;
  }
  // Every client holds a descriptor and there is no connection limit.
  common::raiseDescriptorLimit();
  // MIRELO_MODEL serves a GGUF file; otherwise the built-in model answers.
  auto model = model::gguf::loadModelFromEnvironment();
  if (!model) {
    std::cerr << model.error() << '\n' << std::flush;
    return 2;
  }
  return mirelo::serve(token, std::move(*model));
}
