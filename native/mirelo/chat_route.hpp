/*
 * Declares the coroutine that answers a chat request, streamed or whole.
 */
#pragma once
// POST /v1/chat/completions.

#include <boost/asio/awaitable.hpp>

#include "route_context.hpp"

namespace mirelo {

asio::awaitable<RouteOutcome> handleChatCompletions(RouteContext& context);

}  // namespace mirelo
