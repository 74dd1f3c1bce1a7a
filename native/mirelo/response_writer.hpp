#pragma once
// Non-streamed answers: one JSON response framed with Content-Length and
// "Connection: close", sent in one piece; the connection is cancelled after
// a successful send and left open (for the caller's error path) after a
// failed one.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_error.hpp"
#include "connection.hpp"
#include "failure.hpp"
#include "json.hpp"

namespace mirelo {

// "OK" below 400, "Error" from 400 up.
std::string_view reasonPhrase(int status);

// The whole response: head and JSON text.
std::string jsonResponseBytes(int status, const JSON& value);

// {"message": ..., "type": ...}: the inner object of the envelope, also the
// payload of an in-band stream error event.
JSON errorObject(const APIError& error);
// {"error": {"message": ..., "type": ...}}
JSON errorEnvelope(const APIError& error);

asio::awaitable<Result<void>> respondJSON(Connection& connection, int status, JSON value);
asio::awaitable<Result<void>> respondError(Connection& connection, APIError error);

}  // namespace mirelo
