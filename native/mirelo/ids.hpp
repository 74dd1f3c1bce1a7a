#pragma once
// Identifiers and timestamps that the chat engine hands out. Each call draws
// fresh randomness from the operating system, so nothing is shared between
// threads and no generator state lives anywhere.

#include <cstdint>
#include <string>

namespace mirelo {

// A random UUID in its 36-character text form.
std::string newUUIDUpper();
std::string newUUIDLower();

// "chatcmpl-" followed by a lower-case UUID: one per completion or stream.
std::string newReplyId();

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated toward zero.
std::int64_t createdNow();

}  // namespace mirelo
