// readRequest on a real loopback connection, with the request arriving in
// separate deliveries at every split point.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "loopback.hpp"
#include "request_reader.hpp"

namespace mirelo::testing {
namespace {


// Runs readRequest on a connected socket pair and checks the request or the error it yields. Where
// the test must act while the reader is waiting, this coroutine is spawned detached and leaves its
// result in an optional owned by the test, which stays empty until the read is complete. The other
// tests write first and let pair.run drive the read to its end.
asio::awaitable<void> readInto(Connection& connection, std::optional<Result<HTTPRequest>>& into) {
  into.emplace(co_await readRequest(connection));
}

// Writes the request in two deliveries split at `split`, the first taken in
// by the reader before the second is written.
Result<HTTPRequest> readSplit(const std::string& bytes, std::size_t split) {
  // The coroutine keeps references to the connection and to the optional, so both must live until
  // io.run() returns.
  Loopback pair;
  std::optional<Result<HTTPRequest>> outcome;
  asio::co_spawn(pair.io, readInto(pair.connection, outcome), asio::detached);
  pair.write(std::string_view(bytes).substr(0, split));
  pair.drain();
  EXPECT_FALSE(outcome.has_value()) << "complete before the second delivery";
  pair.write(std::string_view(bytes).substr(split));
  pair.io.run();
  return std::move(*outcome);
}

TEST(ReadRequest, EverySplitOverTheSocketGivesTheSameRequest) {
  const std::string bytes =
      "POST /v1/chat/completions?x=1 HTTP/1.1\r\nauthorization: Bearer t\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  // Starts at 1 and stops before the size, so neither delivery is empty.
  for (std::size_t split = 1; split < bytes.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    Result<HTTPRequest> request = readSplit(bytes, split);
    ASSERT_TRUE(request.ok()) << request.error().description();
    EXPECT_EQ(request->path, "/v1/chat/completions");
    EXPECT_EQ(request->body, "{\"a\":1}");
    EXPECT_EQ(*request->header("authorization"), "Bearer t");
  }
}

TEST(ReadRequest, EndsOfTheConnectionBeforeTheRequestIsComplete) {
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"head cut short", "GET /health HTTP/1.1\r\nHost: x\r\n"},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n"},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback pair;
    pair.write(c.sent);
    // Closes just the sending direction, so the reader sees a regular end of input and not a
    // reset.
    pair.client.shutdown(asio::ip::tcp::socket::shutdown_send);
    Result<HTTPRequest> request = pair.run(readRequest(pair.connection));
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(*request.error().as<APIError>(), RequestReader::closedEarly());
  }
}

TEST(ReadRequest, ResetIsANetworkError) {
  Loopback pair;
  // The same unfinished body as in the test above; the way the connection ends makes this a
  // NetworkError instead of closedEarly().
  pair.write("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  pair.reset();
  Result<HTTPRequest> request = pair.run(readRequest(pair.connection));
  ASSERT_FALSE(request.ok());
  ASSERT_NE(request.error().as<NetworkError>(), nullptr) << request.error().description();
}

TEST(ReadRequest, LargeBodyOverManyReceives) {
  std::string body(3 * 1024 * 1024 + 17, 'x');
  // Puts letters at intervals so that lost or misplaced pieces show: position 4099 gets 'a' + 17,
  // an r.
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  const std::string bytes = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Loopback pair;
  std::optional<Result<HTTPRequest>> outcome;
  asio::co_spawn(pair.io, readInto(pair.connection, outcome), asio::detached);
  // The writer needs the reader running to get through the socket buffers.
  std::thread writer([&] { pair.write(bytes); });
  pair.io.run();
  // Joined before the ASSERT, which may return early; destroying a thread that is still joinable
  // ends the program.
  writer.join();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(outcome->value().body, body);
}

}  // namespace
}  // namespace mirelo::testing
