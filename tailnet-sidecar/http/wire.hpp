#pragma once
// Writing heads and chunk framing. Beast-style writers emit whatever they are
// handed; here every name and value is checked first, so a CR or LF in a value
// (an identity from the tailnet, a backend header) can never start a new line.

#include "http/message.hpp"

#include "http/error.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace sidecar::http {

// Fails with "invalid header field name/value for NAME".
Result<void> validateHeaders(const Headers& h);
Result<void> validateFields(std::span<const FieldView> fields);

// `extra` follows the head's own fields.
void appendRequestHead(std::string& out, const RequestHead& head, std::span<const FieldView> extra = {});
void appendResponseHead(std::string& out, const ResponseHead& head);
void appendFields(std::string& out, const Headers& h);

void appendChunk(std::string& out, std::string_view data);
// The "<hex size>\r\n" line before a chunk of `size` bytes; its length.
std::size_t chunkSizeLine(std::array<char, 20>& out, std::size_t size);
void appendLastChunk(std::string& out, const Headers* trailers);

}  // namespace sidecar::http
