// The GGUF reader and model binding over arbitrary bytes. Beyond "no crash":
// every span the reader hands out lies inside the input (touched here, so the
// sanitizer sees any that does not), every value reads through its accessor,
// and a file the reader accepts either binds as a model or is refused with a
// message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/gguf/file.hpp"
#include "engine/transformer/model.hpp"

namespace {
// A broken property aborts like a sanitizer report, so that libFuzzer keeps the input.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}
}  // namespace
#define FUZZ_REQUIRE(c) require((c), #c)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that a read past it is a heap overflow.
  std::vector<uint8_t> bytes(data, data + size);
  auto file = engine::gguf::File::parse(bytes);
  if (!file) {
    FUZZ_REQUIRE(!file.error().message.empty());
    return 0;
  }
  const auto& f = **file;
  const uint8_t* begin = bytes.data();
  const uint8_t* end = begin + bytes.size();
  volatile uint64_t sink = 0;
  for (const auto& [key, value] : f.metadata()) {
    FUZZ_REQUIRE(key.data() >= reinterpret_cast<const char*>(begin) && key.data() + key.size() <= reinterpret_cast<const char*>(end));
    (void)value.asUnsigned();
    (void)value.asSigned();
    (void)value.asFloat();
    (void)value.asBool();
    if (auto s = value.asString(); s && !s->empty()) sink = sink + static_cast<uint8_t>(s->back());
    if (auto ints = value.integers()) FUZZ_REQUIRE(ints->size() == value.size());
    if (auto floats = value.floats()) FUZZ_REQUIRE(floats->size() == value.size());
    if (const auto* strings = value.strings()) {
      FUZZ_REQUIRE(strings->size() == value.size());
      for (auto s : *strings) {
        if (!s.empty()) sink = sink + static_cast<uint8_t>(s.back());
      }
    }
  }
  for (const auto& t : f.tensors()) {
    FUZZ_REQUIRE(t.data >= begin && t.data + t.bytes <= end);
    FUZZ_REQUIRE(t.offset % f.alignment() == 0);
    if (t.bytes > 0) sink = sink + t.data[0] + t.data[t.bytes - 1];
  }
  auto model = engine::transformer::Model::load(*file, engine::transformer::ModelOptions{});
  if (!model) FUZZ_REQUIRE(!model.error().message.empty());
  return 0;
}
