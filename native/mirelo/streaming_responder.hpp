#pragma once
// Answers a chat request whose "stream" is true with Server-Sent Events:
// its own 200 head, the role chunk, content deltas as the model generates
// (or the whole structured reply), tool calls once known, the finishing
// chunk, the end marker; then the connection is cancelled. Any failure after
// the head travels in-band as an error event followed by the end marker.

#include <boost/asio/awaitable.hpp>

#include "chat_request.hpp"
#include "failure.hpp"
#include "route_context.hpp"

namespace mirelo {

// Fails only with a write error it could not report in-band; the connection
// is then left to the caller.
asio::awaitable<Result<void>> respondStream(RouteContext& context, ChatRequest request);

}  // namespace mirelo
