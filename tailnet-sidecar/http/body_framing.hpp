#pragma once
// How a message body is delimited, as the head says.

#include <cstdint>

namespace sidecar::http {

enum class BodyKind { None, Length, Chunked, UntilClose };

struct BodyFraming {
  BodyKind kind = BodyKind::None;
  std::uint64_t length = 0;  // BodyKind::Length only
};

}  // namespace sidecar::http
