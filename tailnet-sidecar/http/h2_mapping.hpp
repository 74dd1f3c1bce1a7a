#pragma once
// How an HTTP/2 stream maps onto an HTTP/1.1 exchange with the backend and
// back, as pure functions over values (RFC 9113 §8, RFC 8441 for WebSocket).
// Nothing here touches a socket or the HTTP/2 library.

#include "http/exchange.hpp"
#include "http/message.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sidecar::http {

// A request's fields as they arrived, pseudo-headers included; names are
// lower case (the library refuses upper-case names).
using H2Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
  RequestHead head;     // HTTP/1.1 form: Host from :authority, cookies joined
  BodyFraming framing;  // a length, or chunked when none was given
  bool websocket = false;
};

// The answer a stream gets when its request cannot be mapped.
struct H2Refusal {
  int status;
};

// `endStream`: the HEADERS frame ended the stream (no body follows).
// `websocketKey`: the Sec-WebSocket-Key to send to the backend for an
// extended CONNECT (RFC 8441 has none of its own). The names and values of
// `fields` are moved out; the list is left for the caller to reuse.
std::variant<H2Request, H2Refusal> requestFromH2(H2Fields& fields, bool endStream, const std::string& websocketKey);

// An answer head's fields for HTTP/2: ":status" first, names lower-cased,
// connection-specific fields dropped (RFC 9113 §8.2.2). For a tunnel's
// answer (a backend 101 to an extended CONNECT) the status is 200 and the
// HTTP/1.1 handshake fields are dropped too.
H2Fields responseToH2(const ResponseHead& head, bool tunnel);
// The same into `out` (cleared first), whose room is kept from answer to answer.
void responseToH2(const ResponseHead& head, bool tunnel, H2Fields& out);

// Trailer fields for HTTP/2: lower-cased, connection-specific ones dropped.
H2Fields trailersToH2(const Headers& trailers);

}  // namespace sidecar::http
