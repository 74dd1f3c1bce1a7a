// The streaming delta rule over sequences of snapshots: arbitrary texts,
// growths of the sent text, repeats and cut-offs. Beyond "no crash":
// - an accepted snapshot becomes sent() and its delta is a suffix of it;
// - a refused snapshot leaves sent() as it was;
// - the same snapshot again gives an empty delta;
// - the answer depends only on sent() and the snapshot, not on the snapshots
//   that led there (a fresh rule primed with sent() answers the same);
// - the first snapshot is taken whole;
// - sent() followed by a printable ASCII character and anything after it gives
//   exactly that addition, unless the last sent character is one that takes
//   the next character into its own (a prepended mark);
// - a valid UTF-8 snapshot that drops bytes from a valid sent text is refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "check.hpp"
#include "common/utf8.hpp"
#include "stream_delta.hpp"
#include "unicode.hpp"

namespace {

constexpr std::size_t kMaxSnapshot = 2048;
constexpr int kMaxSteps = 12;

bool endsWithPrepend(std::string_view text) {
  if (text.empty()) return false;
  int32_t end = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, end, c);
  return c >= 0 && u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND;
}

// FUZZ_TRACE=1 prints every step, to read a finding when it replays.
void trace(int op, const std::string& before, const std::string& snapshot) {
  static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
  if (!on) return;
  std::fprintf(stderr, "op %d\n  sent    ", op);
  for (unsigned char c : before) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n  snapshot ");
  for (unsigned char c : snapshot) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
}

std::optional<std::string> fromScratch(const std::string& sent, std::string_view snapshot) {
  mirelo::StreamDelta fresh;
  FUZZ_REQUIRE(fresh.next(sent) == sent);
  return fresh.next(snapshot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  mirelo::StreamDelta delta;

  for (int step = 0; step < kMaxSteps && provider.remaining_bytes() > 0; ++step) {
    const std::string before = delta.sent();
    const int op = provider.ConsumeIntegralInRange(0, 4);
    std::string snapshot;
    std::string addition;  // op 2: what must come out as the delta
    switch (op) {
      case 0: snapshot = provider.ConsumeRandomLengthString(kMaxSnapshot); break;
      case 1: snapshot = before + provider.ConsumeRandomLengthString(kMaxSnapshot); break;
      case 2:
        addition = static_cast<char>(provider.ConsumeIntegralInRange<int>(0x20, 0x7E));
        addition += provider.ConsumeRandomLengthString(kMaxSnapshot);
        snapshot = before + addition;
        break;
      case 3: snapshot = before; break;
      default:
        snapshot = before.substr(0, before.empty() ? 0 : provider.ConsumeIntegralInRange<std::size_t>(0, before.size() - 1));
        break;
    }
    if (snapshot.size() > 4 * kMaxSnapshot) snapshot.resize(4 * kMaxSnapshot);

    trace(op, before, snapshot);
    const std::optional<std::string> answer = delta.next(snapshot);
    FUZZ_REQUIRE(answer == fromScratch(before, snapshot));

    if (before.empty()) FUZZ_REQUIRE(answer == snapshot);
    if (op == 3) FUZZ_REQUIRE(answer == std::string());
    if (op == 2 && !before.empty() && !endsWithPrepend(before) && snapshot.size() == before.size() + addition.size())
      FUZZ_REQUIRE(answer == addition);
    if (op == 4 && snapshot.size() < before.size() && common::isValidUTF8(before) && common::isValidUTF8(snapshot))
      FUZZ_REQUIRE(!answer);

    if (!answer) {
      FUZZ_REQUIRE(delta.sent() == before);
      return 0;  // a rewrite ends the reply
    }
    FUZZ_REQUIRE(delta.sent() == snapshot);
    FUZZ_REQUIRE(std::string_view(snapshot).ends_with(*answer));
    FUZZ_REQUIRE(delta.next(snapshot) == std::string());
  }
  return 0;
}
