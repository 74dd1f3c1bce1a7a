/*
 * Builds a JSON response as one byte string and sends it, with errors wrapped in an envelope and
 * sent down the same path as ordinary values.
 */
#include "response_writer.hpp"

#include "json_writer.hpp"

namespace mirelo {

std::string_view reasonPhrase(int status) { return status < 400 ? "OK" : "Error"; }

std::string jsonResponseBytes(int status, const JSON& value) {
  const std::string body = writeJSON(value);
  std::string bytes;
  // With a three-digit status and "Error" the head's fixed text is 91 bytes, which leaves 21 for
  // the digits of the length, so the appends need no reallocation.
  bytes.reserve(body.size() + 112);
  bytes += "HTTP/1.1 ";
  bytes += std::to_string(status);
  bytes += ' ';
  bytes += reasonPhrase(status);
  bytes += "\r\nContent-Type: application/json\r\nContent-Length: ";
  bytes += std::to_string(body.size());
  bytes += "\r\nConnection: close\r\n\r\n";
  bytes += body;
  return bytes;
}

JSON errorObject(const APIError& error) { return JSON{{"message", error.message}, {"type", error.type}}; }

JSON errorEnvelope(const APIError& error) { return JSON{{"error", errorObject(error)}}; }

asio::awaitable<Result<void>> respondJSON(Connection& connection, int status, JSON value) {
  Result<void> sent = co_await send(connection, jsonResponseBytes(status, value));
  if (sent) connection.cancel();
  co_return sent;
}

asio::awaitable<Result<void>> respondError(Connection& connection, APIError error) {
  Result<void> sent = co_await respondJSON(connection, error.status, errorEnvelope(error));
  co_return sent;
}

}  // namespace mirelo
