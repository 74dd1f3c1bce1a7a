#include "http/framing.hpp"

#include <common/ascii.hpp>

#include "http/limits.hpp"

#include <charconv>

namespace sidecar::http {

namespace {

bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). '@' and '['
  // become '`' and '{', which lie just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Checks characters only, not the shape of a host and port, and an empty host passes. '/', '@',
// '?', '#' and white space are among those refused.
bool isValidHost(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    switch (c) {
      case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
      case '~':
        ok = true;
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

HeadError bad(std::string reason) { return HeadError{400, std::move(reason)}; }

// One field line into `h`; an error text when it is not a valid field. A line
// starting with white space is obs-fold, which we refuse (RFC 9112 §5.2).
std::optional<std::string> parseField(std::string_view line, Headers& h) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return "obsolete line folding";
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return "malformed header line";
  auto name = line.substr(0, colon);
  // The name is not trimmed, so "Host : x" fails here on the space before the colon.
  if (!isToken(name)) return "invalid header field name";
  auto value = common::trimOWS(line.substr(colon + 1));
  if (!isValidFieldValue(value)) return "invalid header field value";
  h.add(std::string(name), std::string(value));
  return std::nullopt;
}

// The lines of a head: the start line and the field lines, or the reason
// the bytes can never become a head.
struct Lines {
  std::string_view start;
  std::string_view fields;  // the field lines, each with its CRLF
  std::size_t fieldCount = 0;
  std::size_t consumed = 0;
};

std::variant<NeedMore, Lines, HeadError> splitHead(std::string_view bytes, std::size_t limit) {
  std::size_t p = 0;
  // A stray CRLF between pipelined messages is tolerated (RFC 9112 §2.2), but
  // counts against the limit: a peer sending nothing else is not buffered for ever.
  while (bytes.substr(p, 2) == "\r\n") p += 2;
  Lines out;
  bool first = true;
  for (;;) {
    auto lf = bytes.find('\n', p);
    if (lf == std::string_view::npos) {
      if (bytes.size() > limit) return HeadError{431, "head too large"};
      return NeedMore{};
    }
    if (lf + 1 > limit) return HeadError{431, "head too large"};
    if (lf == p || bytes[lf - 1] != '\r') return bad("bare line feed");
    auto line = bytes.substr(p, lf - 1 - p);
    p = lf + 1;
    if (line.empty()) {
      if (first) return bad("empty start line");
      out.consumed = p;
      return out;
    }
    if (first) {
      out.start = line;
      out.fields = bytes.substr(p, 0);
      first = false;
    } else {
      out.fields = std::string_view(out.fields.data(), out.fields.size() + line.size() + 2);
      ++out.fieldCount;
    }
  }
}

// The field lines of a head into `h`, with room made for all at once; an
// error text for the first that is not a valid field.
std::optional<std::string> parseFields(const Lines& lines, Headers& h) {
  h.reserve(lines.fieldCount);
  for (auto rest = lines.fields; !rest.empty();) {
    auto end = rest.find("\r\n");
    if (auto err = parseField(rest.substr(0, end), h)) return err;
    rest.remove_prefix(end + 2);
  }
  return std::nullopt;
}

// "HTTP/1.x" → x, or the error.
std::variant<int, HeadError> parseVersion(std::string_view v) {
  if (v == "HTTP/1.1") return 1;
  if (v == "HTTP/1.0") return 0;
  // A well-formed but other version such as "HTTP/2.0" gets 505; "HTTP/2" does not have this shape
  // and gets 400.
  if (v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
      v[7] >= '0' && v[7] <= '9')
    return HeadError{505, "unsupported protocol version"};
  return bad("malformed protocol version");
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits. Leading zeros count
  // towards the 18, and signs or spaces are refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTchar(c)) return false;
  return true;
}

// Refusing CR and LF keeps a value from starting a header line of its own. Bytes from 0x80 up
// pass.
bool isValidFieldValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Finds where a head ends without parsing it, going on from where the last call stopped. The
// caller must pass the same bytes from the same start, with more added. Returns 0 until the blank
// line is in, then the head's length: "GET / HTTP/1.1\r\n\r\n" gives 18. Bare line feeds count as
// line ends here; refusing them is left to splitHead().
std::size_t HeadScanner::scan(std::string_view bytes) {
  if (end_ > 0) return end_;
  auto blank = [&](std::size_t from, std::size_t to) {
    return to == from || (to == from + 1 && bytes[from] == '\r');
  };
  while (pos_ < bytes.size()) {
    auto lf = bytes.find('\n', pos_);
    if (lf == std::string_view::npos) {
      pos_ = bytes.size();
      break;
    }
    const bool empty = blank(lineStart_, lf);
    pos_ = lineStart_ = lf + 1;
    if (!empty) {
      // Blank lines before the first real line do not end the head, in step with the stray CRLFs
      // that splitHead() skips.
      sawLine_ = begun_ = true;
    } else if (sawLine_) {
      end_ = lf + 1;
      return end_;
    }
  }
  // An unfinished first line already counts as begun, but a lone CR does not, as it may be half of
  // a stray CRLF.
  if (!begun_ && !blank(lineStart_, bytes.size())) begun_ = true;
  return 0;
}

HeadOutcome<RequestHead> parseRequestHead(std::string_view bytes) {
  auto split = splitHead(bytes, kMaxHeadBytes);
  if (auto* e = std::get_if<HeadError>(&split)) return *e;
  if (std::holds_alternative<NeedMore>(split)) return NeedMore{};
  auto& lines = std::get<Lines>(split);

  ParsedHead<RequestHead> out;
  auto line = lines.start;
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return bad("malformed request line");
  auto method = line.substr(0, sp1);
  auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = parseVersion(line.substr(sp2 + 1));
  if (auto* e = std::get_if<HeadError>(&version)) return *e;
  if (!isToken(method)) return bad("invalid method");
  if (target.empty()) return bad("empty request target");
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return bad("invalid request target");
  // Only the origin form: the absolute and authority forms are for proxies
  // that pick their own upstream, which is not what this server is.
  if (target.front() != '/' && !(target == "*" && method == "OPTIONS")) return bad("unsupported request target");

  out.head.method = std::string(method);
  out.head.target = std::string(target);
  out.head.versionMinor = std::get<int>(version);
  if (auto err = parseFields(lines, out.head.headers)) return bad(*err);
  out.consumed = lines.consumed;
  return out;
}

HeadOutcome<ResponseHead> parseResponseHead(std::string_view bytes) {
  auto split = splitHead(bytes, kMaxResponseHeadBytes);
  if (auto* e = std::get_if<HeadError>(&split)) return *e;
  if (std::holds_alternative<NeedMore>(split)) return NeedMore{};
  auto& lines = std::get<Lines>(split);

  ParsedHead<ResponseHead> out;
  auto line = lines.start;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return bad("malformed status line");
  auto version = parseVersion(line.substr(0, sp));
  if (auto* e = std::get_if<HeadError>(&version)) return bad(e->reason);
  auto rest = line.substr(sp + 1);
  auto code = rest.substr(0, 3);
  if (code.size() != 3 || (rest.size() > 3 && rest[3] != ' ')) return bad("malformed status code");
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return bad("malformed status code");
    status = status * 10 + (c - '0');
  }
  if (status < 100) return bad("malformed status code");
  auto reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
  if (!isValidFieldValue(reason)) return bad("malformed status line");

  out.head.status = status;
  out.head.reason = std::string(reason);
  out.head.versionMinor = std::get<int>(version);
  if (auto err = parseFields(lines, out.head.headers)) return bad(*err);
  out.consumed = lines.consumed;
  return out;
}

// Refuses whatever two readers could frame differently, because a wrong guess would turn body
// bytes into the next request on the connection.
std::variant<BodyFraming, HeadError> requestFraming(const RequestHead& head) {
  const auto& h = head.headers;
  auto hosts = h.values("Host");
  if (hosts.count > 1) return bad("repeated Host header");
  if (hosts.count == 0 && head.versionMinor == 1) return bad("missing Host header");
  if (hosts.count > 0 && !isValidHost(hosts.first)) return bad("invalid Host header");

  auto te = h.values("Transfer-Encoding");
  auto cl = h.values("Content-Length");
  BodyFraming framing;
  if (te.count > 0) {
    // Only exactly "chunked" frames a request the same way for everyone
    // (RFC 9112 §6.1); with a length as well it is a smuggling attempt.
    if (head.versionMinor == 0) return bad("Transfer-Encoding in HTTP/1.0");
    if (te.count != 1 || !common::equalsIgnoringCase(te.first, "chunked")) return bad("unsupported Transfer-Encoding");
    if (cl.count > 0) return bad("Transfer-Encoding with Content-Length");
    framing.kind = BodyKind::Chunked;
  } else if (cl.count > 0) {
    if (cl.count != 1) return bad("repeated Content-Length");
    auto n = parseLength(cl.first);
    if (!n) return bad("invalid Content-Length");
    // A length of 0 leaves the kind at None, so an upgrade request with "Content-Length: 0" passes
    // the check below.
    if (*n > 0) framing = BodyFraming{BodyKind::Length, *n};
  }
  // After a 101 the bytes past the head belong to the tunnel, where a request body could not be
  // told from tunnel data.
  if (framing.kind != BodyKind::None && head.versionMinor == 1 && hasToken(h, "Connection", "upgrade") &&
      h.has("Upgrade"))
    return bad("upgrade request with a body");
  return framing;
}

Result<BodyFraming> responseFraming(const ResponseHead& head, bool headRequest) {
  // Comes before the header checks: an answer to HEAD may announce a length for a body that never
  // follows, and waiting for it would hang.
  if (headRequest || head.status / 100 == 1 || head.status == 204 || head.status == 304) return BodyFraming{};
  const auto& h = head.headers;
  // When an answer has both headers, chunked wins and the length is not looked at.
  auto te = h.values("Transfer-Encoding");
  if (te.count > 0) {
    if (te.count != 1 || !common::equalsIgnoringCase(te.first, "chunked"))
      return Error{"unsupported transfer encoding: " + std::string(te.first)};
    return BodyFraming{BodyKind::Chunked, 0};
  }
  auto cl = h.values("Content-Length");
  if (cl.count > 0) {
    // Repeated lengths that agree are accepted here, unlike in a request.
    if (!cl.allEqual) return Error{"message cannot contain multiple Content-Length headers"};
    auto n = parseLength(cl.first);
    if (!n) return Error{"bad Content-Length \"" + std::string(cl.first) + "\""};
    return BodyFraming{BodyKind::Length, *n};
  }
  return BodyFraming{BodyKind::UntilClose, 0};
}

// Takes one step per call: a line, a run of data or the CRLF after it. Nothing consumed, with
// neither done nor an error, means that more input is needed. step.data is a view into `in`.
BodyDecoder::Step BodyDecoder::decode(std::string_view in) {
  Step step;
  // `in` starts at the current line; what earlier calls searched of it
  // holds no line feed, so a line that arrives in pieces is scanned once.
  auto line = [&](std::size_t limit) -> std::optional<std::string_view> {
    // If "1a" came first and "1a\r\n" is passed next, the search starts at index 2.
    auto lf = in.find('\n', std::min(scanned_, in.size()));
    if (lf == std::string_view::npos) {
      scanned_ = in.size();
      if (in.size() > limit) step.error = "chunk line too long";
      return std::nullopt;
    }
    // The next call starts at a new line, so the search position must go back to zero.
    scanned_ = 0;
    if (lf + 1 > limit) {
      step.error = "chunk line too long";
      return std::nullopt;
    }
    if (lf == 0 || in[lf - 1] != '\r') {
      step.error = "bare line feed in chunked body";
      return std::nullopt;
    }
    step.consumed = lf + 1;
    return in.substr(0, lf - 1);
  };

  switch (phase_) {
    case Phase::Size: {
      auto l = line(kMaxChunkLine);
      if (!l) return step;
      auto s = *l;
      std::size_t digits = 0;
      std::uint64_t size = 0;
      while (digits < s.size()) {
        char c = s[digits];
        // Hex digits in either case: "1A" gives 1 * 16 + 10 = 26.
        int v = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') ? (c | 0x20) - 'a' + 10 : -1;
        if (v < 0) break;
        // The digits are counted before the multiplication, which bounds the size; leading zeros
        // count too.
        if (++digits > kMaxChunkSizeDigits) {
          step.error = "chunk size too large";
          return step;
        }
        size = size * 16 + static_cast<std::uint64_t>(v);
      }
      auto rest = common::trimOWS(s.substr(digits));
      // Extensions after ';' are checked for valid characters and otherwise ignored: "5;a=b" is a
      // chunk of 5 bytes, "5 x" is an error.
      if (digits == 0 || (!rest.empty() && rest.front() != ';') || !isValidFieldValue(rest)) {
        step.error = "invalid chunk size line";
        return step;
      }
      if (size == 0) {
        phase_ = Phase::Trailer;
      } else {
        left_ = size;
        phase_ = Phase::Data;
      }
      return step;
    }
    case Phase::Data: {
      // Data is passed on as it comes, not gathered into whole chunks: with 10 bytes left and 4 at
      // hand, 4 go out and left_ becomes 6.
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
      step.data = in.substr(0, n);
      step.consumed = n;
      left_ -= n;
      if (left_ == 0) phase_ = Phase::DataEnd;
      return step;
    }
    case Phase::DataEnd: {
      // A single byte is not judged yet, as the line feed may still be on its way.
      if (in.size() < 2) return step;
      if (in.substr(0, 2) != "\r\n") {
        step.error = "missing CRLF after chunk data";
        return step;
      }
      step.consumed = 2;
      phase_ = Phase::Size;
      return step;
    }
    case Phase::Trailer: {
      // The limit is what remains of the trailer budget plus 2, so the closing CRLF fits even when
      // the trailers used it all. A line may use those 2 bytes as well and take trailerBytes_ past
      // the maximum; the min then keeps the subtraction from wrapping.
      auto l = line(kMaxTrailerBytes - std::min(trailerBytes_, kMaxTrailerBytes) + 2);
      if (!l) {
        if (step.error) step.error = "trailer too large or malformed";
        return step;
      }
      trailerBytes_ += step.consumed;
      if (l->empty()) {
        phase_ = Phase::Done;
        step.done = true;
        return step;
      }
      Headers scratch;
      // Trailers are checked even when they are not kept, so a malformed one fails the body either
      // way.
      if (auto err = parseField(*l, keepTrailers_ ? trailers_ : scratch)) step.error = "invalid trailer: " + *err;
      return step;
    }
    // Further calls report the end again and consume nothing, leaving the bytes of the next
    // message alone.
    case Phase::Done:
      step.done = true;
      return step;
  }
  return step;
}

}  // namespace sidecar::http
