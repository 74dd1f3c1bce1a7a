// Response framing, and what respondJSON does with a live and a gone peer.

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "loopback.hpp"
#include "response_writer.hpp"

namespace mirelo::testing {
namespace {


// Compares the writer's bytes with a head built here, where header order and spelling count, then
// sends over a Loopback pair. A reply that goes out leaves the connection cancelled; one to a
// reset peer gives a NetworkError and leaves it uncancelled.
std::string head(int status, const char* reason, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

TEST(ResponseWriter, FramesStatusAndByteLength) {
  // 399 and 400 mark the border between the reasons OK and Error.
  const struct {
    int status;
    const char* reason;
  } cases[] = {{200, "OK"}, {399, "OK"}, {400, "Error"}, {401, "Error"}, {404, "Error"},
               {413, "Error"}, {431, "Error"}, {500, "Error"}, {503, "Error"}};
  for (const auto& c : cases) {
    EXPECT_EQ(jsonResponseBytes(c.status, JSON::object()), head(c.status, c.reason, 2) + "{}") << c.status;
  }
  // "→" is three bytes: the length counts bytes, not characters.
  const std::string body = "{\"error\":{\"message\":\"\u2192\",\"type\":\"t\"}}";
  // These 38 bytes are only 36 characters, so a length counted in characters would fail here.
  ASSERT_EQ(body.size(), 38u);
  EXPECT_EQ(jsonResponseBytes(400, errorEnvelope({400, "\u2192", "t"})), head(400, "Error", 38) + body);
}

TEST(ResponseWriter, SendsOnceAndCancels) {
  Loopback pair;
  Result<void> sent = pair.run(respondError(pair.connection, {404, "No route for GET /x.", "not_found_error"}));
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(pair.connection.cancelled());

  std::string received;
  boost::system::error_code error;
  // With no completion condition the read goes on until an error, so eof is its proper end and
  // shows that the other side finished sending.
  asio::read(pair.client, asio::dynamic_buffer(received), error);
  EXPECT_EQ(error, asio::error::eof);
  // The slash is sent escaped as \/, and Content-Length counts the backslash.
  const std::string body = R"({"error":{"message":"No route for GET \/x.","type":"not_found_error"}})";
  EXPECT_EQ(received, head(404, "Error", body.size()) + body);
}

TEST(ResponseWriter, PeerGoneFailsWithoutCancelling) {
  Loopback pair;
  pair.reset();
  Result<void> sent = pair.run(respondJSON(pair.connection, 200, JSON::object()));
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().as<NetworkError>(), nullptr);
  EXPECT_FALSE(pair.connection.cancelled());
}

}  // namespace
}  // namespace mirelo::testing
