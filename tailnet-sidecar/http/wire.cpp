/*
 * Builds HTTP/1 heads and chunked bodies by appending to the caller's string, so that several
 * parts can go out in one write. The append functions copy fields as they stand; validateHeaders
 * is a separate step that has to come before them.
 */
#include "http/wire.hpp"

#include "http/framing.hpp"

#include <charconv>

namespace sidecar::http {

Result<void> validateHeaders(const Headers& h) {
  for (const auto& f : h.fields()) {
    if (!isToken(f.name)) return Error{"invalid header field name \"" + f.name + "\""};
    if (!isValidFieldValue(f.value)) return Error{"invalid header field value for \"" + f.name + "\""};
  }
  return {};
}

namespace {
// What appendFields adds, so that a head is built with one allocation.
std::size_t fieldsSize(const Headers& h) {
  std::size_t n = 0;
  // The 4 covers ": " and the line end: "Host" with value "a" gives 4 + 1 + 4 = 9 bytes.
  for (const auto& f : h.fields()) n += f.name.size() + f.value.size() + 4;
  return n;
}
}  // namespace

void appendFields(std::string& out, const Headers& h) {
  for (const auto& f : h.fields()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
}

void appendRequestHead(std::string& out, const RequestHead& head) {
  // The fixed parts take 14 bytes: one space, 11 for the version with its line end, and 2 for the
  // blank line.
  out.reserve(out.size() + head.method.size() + head.target.size() + fieldsSize(head.headers) + 16);
  out += head.method;
  out += ' ';
  out += head.target;
  out += head.versionMinor == 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  appendFields(out, head.headers);
  out += "\r\n";
}

void appendResponseHead(std::string& out, const ResponseHead& head) {
  // Room for a small body too: it usually follows the head into one write.
  out.reserve(out.size() + head.reason.size() + fieldsSize(head.headers) + 64 + 512);
  out += head.versionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  out += head.reason.empty() ? reasonPhrase(head.status) : std::string_view(head.reason);
  out += "\r\n";
  appendFields(out, head.headers);
  out += "\r\n";
}

std::size_t chunkSizeLine(std::array<char, 20>& out, std::size_t size) {
  // Two bytes are held back for the line end; the 18 left exceed the 16 hex digits of a 64-bit
  // size. Size 255 gives "ff\r\n" and returns 4.
  auto r = std::to_chars(out.data(), out.data() + out.size() - 2, size, 16);
  *r.ptr++ = '\r';
  *r.ptr++ = '\n';
  return static_cast<std::size_t>(r.ptr - out.data());
}

void appendChunk(std::string& out, std::string_view data) {
  // An empty chunk would end the body: never write one here.
  if (data.empty()) return;
  std::array<char, 20> line{};
  out.append(line.data(), chunkSizeLine(line, data.size()));
  out += data;
  out += "\r\n";
}

// Without trailers this is "0\r\n\r\n"; trailers go between the zero size line and the blank line.
void appendLastChunk(std::string& out, const Headers* trailers) {
  out += "0\r\n";
  if (trailers) appendFields(out, *trailers);
  out += "\r\n";
}

}  // namespace sidecar::http
