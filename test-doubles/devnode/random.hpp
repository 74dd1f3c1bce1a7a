#pragma once

#include <cstdint>
#include <string>

namespace devnode {

// Hex text of `bytes` random bytes from the system generator.
std::string randomHex(std::size_t bytes);

// A uniformly drawn integer in [low, high].
std::uint32_t randomBetween(std::uint32_t low, std::uint32_t high);

}  // namespace devnode
