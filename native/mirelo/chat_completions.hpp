#pragma once
// The chat engine in one include: the request model, the session builder,
// the runner and the two ways a reply goes out (one completion object, or a
// stream of chunks).

#include "chat_outcome.hpp"
#include "chat_request.hpp"
#include "chat_runner.hpp"
#include "completion_response.hpp"
#include "session_builder.hpp"
#include "streaming_responder.hpp"
