// The request reader fed the same bytes in random splits. Beyond "no crash":
// every split gives the same answer, at the same byte, and an accepted request
// is answered exactly when its head and its whole body have arrived.
// Input layout: the request bytes, one padding byte, four split-seed bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "limits.hpp"
#include "request_reader.hpp"

namespace {

struct Outcome {
  std::size_t answeredAt = 0;  // bytes delivered when the answer came
  std::optional<mirelo::Result<mirelo::HTTPRequest>> answer;
};

Outcome byteByByte(std::string_view bytes) {
  mirelo::RequestReader reader;
  Outcome outcome;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (auto answer = reader.feed(bytes.substr(i, 1))) {
      outcome.answeredAt = i + 1;
      outcome.answer = std::move(answer);
      break;
    }
  }
  return outcome;
}

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const mirelo::Result<mirelo::HTTPRequest>& a, const mirelo::Result<mirelo::HTTPRequest>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) {
    const auto* x = a.error().as<mirelo::APIError>();
    const auto* y = b.error().as<mirelo::APIError>();
    return x && y && x->status == y->status && x->message == y->message;
  }
  return a->method == b->method && a->path == b->path && a->headers == b->headers && a->body == b->body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto splitSeed = provider.ConsumeIntegral<std::uint32_t>();
  const auto padding = provider.ConsumeIntegral<std::uint8_t>();
  std::string bytes = provider.ConsumeRemainingBytesAsString();
  if (padding >= 240) {
    // A filler header line after the request line lands the head within a
    // few hundred bytes of its bound, which inputs of the fuzzer's size
    // cannot reach on their own.
    const std::size_t fill = mirelo::kMaxHeadBytes - 160 + (padding - 240u) * 20u;
    const auto lineEnd = bytes.find("\r\n");
    bytes.insert(lineEnd == std::string::npos ? 0 : lineEnd + 2, "x-fill: " + std::string(fill, 'f') + "\r\n");
  }

  const Outcome reference = byteByByte(bytes);

  // Random splits, drawn from the seed so that a finding replays.
  mirelo::RequestReader reader;
  std::uint32_t state = splitSeed | 1u;
  std::size_t offset = 0;
  std::optional<mirelo::Result<mirelo::HTTPRequest>> answer;
  std::size_t answeredBy = 0;
  while (offset < bytes.size() && !answer) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t piece = 1 + state % 97;
    const std::string_view part = std::string_view(bytes).substr(offset, piece);
    offset += part.size();
    answer = reader.feed(part);
    answeredBy = offset;
  }

  require(answer.has_value() == reference.answer.has_value());
  if (!answer) return 0;
  require(same(*answer, *reference.answer));
  // The answer came in the piece that held the deciding byte.
  require(answeredBy >= reference.answeredAt);
  require(answeredBy - reference.answeredAt < 97);

  // A chunked body is decoded, so only a Content-Length body stands in the bytes as it is.
  if (reference.answer->ok() && reference.answer->value().header("transfer-encoding") == nullptr) {
    const auto headEnd = bytes.find("\r\n\r\n");
    require(headEnd != std::string::npos);
    const std::string& body = reference.answer->value().body;
    // Complete means the head and exactly the announced body, nothing sooner.
    require(reference.answeredAt == headEnd + 4 + body.size());
    require(std::string_view(bytes).substr(headEnd + 4, body.size()) == body);
  }
  return 0;
}
