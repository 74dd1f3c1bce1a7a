// The recording backend as a program, for benchmarks and trying things by hand:
//   ovra-test-backend [PORT [BODY_BYTES]]
#include "backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  std::size_t bodyBytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 100;
  test_backend::Backend backend(port, std::string(bodyBytes, 'x'));
  std::printf("LISTENING %u\n", static_cast<unsigned>(backend.port()));
  std::fflush(stdout);
  backend.wait();
  return 0;
}
