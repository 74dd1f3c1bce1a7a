#pragma once
// The chat engine in one include: the request model, the session builder,
// the runner and the two ways a reply goes out (one completion object, or a
// stream of chunks).

#include "ChatOutcome.hpp"
#include "ChatRequest.hpp"
#include "ChatRunner.hpp"
#include "CompletionResponse.hpp"
#include "SessionBuilder.hpp"
#include "StreamingResponder.hpp"
