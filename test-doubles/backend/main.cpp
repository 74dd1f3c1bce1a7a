// The test backend as a program, for benchmarks and trying things by hand:
//   ovra-test-backend [PORT [BODY_BYTES]]
// It keeps no log of what arrived: nobody reads it, and it would grow for as
// long as the program runs.
#include "backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  std::size_t bodyBytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 100;
  test_backend::Backend backend(port, std::string(bodyBytes, 'x'), "127.0.0.1", test_backend::Recording::dropped);
  std::printf("LISTENING %u\n", static_cast<unsigned>(backend.port()));
  std::fflush(stdout);
  backend.wait();
  return 0;
}
