/*
 * Supplies random hex text and random integers.
 */
#include "random.hpp"

#include <openssl/rand.h>

#include <random>

namespace devnode {

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // If OpenSSL's generator fails, the bytes come from random_device instead.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::random_device rd;
    for (auto& c : raw) c = static_cast<char>(rd());
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    // High half first: byte 0x4f becomes "4f", so the text is twice as long as the byte count.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

// Both ends are included, and low must not exceed high.
std::uint32_t randomBetween(std::uint32_t low, std::uint32_t high) {
  std::random_device rd;
  std::uniform_int_distribution<std::uint32_t> dist(low, high);
  return dist(rd);
}

}  // namespace devnode
