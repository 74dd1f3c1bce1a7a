#include "http/wire.hpp"

#include "http/framing.hpp"

#include <charconv>

namespace sidecar::http {

namespace {
Result<void> validateField(std::string_view name, std::string_view value) {
  if (!isToken(name)) return Error{"invalid header field name \"" + std::string(name) + "\""};
  if (!isValidFieldValue(value)) return Error{"invalid header field value for \"" + std::string(name) + "\""};
  return {};
}

// What appendFields adds, so that a head is built with one allocation.
template <class Fields>
std::size_t fieldsSize(const Fields& fields) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.name.size() + f.value.size() + 4;
  return n;
}

template <class Fields>
void appendEach(std::string& out, const Fields& fields) {
  for (const auto& f : fields) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
}
}  // namespace

Result<void> validateHeaders(const Headers& h) {
  for (const auto& f : h.fields())
    if (auto v = validateField(f.name, f.value); !v) return v;
  return {};
}

Result<void> validateFields(std::span<const FieldView> fields) {
  for (const auto& f : fields)
    if (auto v = validateField(f.name, f.value); !v) return v;
  return {};
}

void appendFields(std::string& out, const Headers& h) { appendEach(out, h.fields()); }

void appendRequestHead(std::string& out, const RequestHead& head, std::span<const FieldView> extra) {
  out.reserve(out.size() + head.method.size() + head.target.size() + fieldsSize(head.headers.fields()) +
              fieldsSize(extra) + 16);
  out += head.method;
  out += ' ';
  out += head.target;
  out += head.versionMinor == 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  appendFields(out, head.headers);
  appendEach(out, extra);
  out += "\r\n";
}

void appendResponseHead(std::string& out, const ResponseHead& head) {
  // Room for a small body too: it usually follows the head into one write.
  out.reserve(out.size() + head.reason.size() + fieldsSize(head.headers.fields()) + 64 + 512);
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
