// The real Mirelo binary, started with a token and a model script, spoken to
// in raw HTTP over loopback.

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "mirelo_process.hpp"

namespace mirelo::testing {
namespace {

// Runs the server as a process of its own and compares what it sends back with the full response
// text each case expects. Server writes a model script into a temporary directory, starts the
// process with the token and the script's path in its environment, and waits for the port before a
// test connects. Requests are plain strings, and small helpers build the JSON bodies that
// jsonResponse is given. Tests that depend on timing drive a RawClient piece by piece instead of
// calling exchange, and several end with an ordinary health request to show that the process still
// answers.
constexpr const char* kToken = "t0k\u00e9n";  // non-ASCII on purpose
// Brings its own line end, so a request adds a single further \r\n to close the head, and another
// header line can stand directly before or after it.
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";

class Server {
 public:
  // The script file is written while the environment for process_ is being put together, so it
  // exists before the process starts. LC_ALL pins the locale instead of leaving it to the machine
  // that runs the tests.
  explicit Server(std::string_view script)
      : process_({{"MIRELO_TOKEN", kToken},
                  {"MIRELO_MODEL_SCRIPT", dir_.write("model.json", script)},
                  {"LC_ALL", "C"}}) {
    const auto port = process_.waitForPort();
    // ASSERT_* returns from the function and so cannot be used in a constructor. The failure is
    // recorded, the port becomes 0, and the test runs on to fail its own comparisons.
    if (!port) ADD_FAILURE() << "no port line; stderr: " << process_.stderrText();
    port_ = port.value_or(0);
  }

  unsigned short port() const { return port_; }
  MireloProcess& process() { return process_; }

 private:
  // Must stay above process_: members are built in this order, and the initializer of process_
  // writes into dir_. On destruction the process goes first and the directory after it.
  TempDir dir_;
  MireloProcess process_;
  unsigned short port_ = 0;
};

// Each line in headers must end in \r\n, since the last \r\n here is the blank line that closes
// the head. Passing "" leaves a complete request without a token.
std::string get(const std::string& target, const std::string& headers = kAuth) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// Matches a script with contextSize 8192; a script of "{}" is answered with 4096 instead.
const std::string kHealthy = R"({"available":true,"contextSize":8192})";
const std::string kModels =
    R"({"object":"list","data":[{"id":"apple-on-device","object":"model","owned_by":"apple","context_length":8192}]})";
const std::string kWrongToken = R"({"error":{"message":"Missing or wrong token.","type":"authentication_error"}})";

// The text goes into the JSON as it is, so callers pass slashes already escaped: "GET \\/health"
// in C++ is GET \/health on the wire.
std::string notFound(const std::string& what) {
  return R"({"error":{"message":"No route for )" + what + R"(.","type":"not_found_error"}})";
}

// The status is the caller's choice, because 400, 413 and 431 share this error type. The message
// is not escaped here.
std::string invalid(const std::string& message) {
  return R"({"error":{"message":")" + message + R"(","type":"invalid_request_error"}})";
}

TEST(MireloStartUp, RefusesToStartWithoutWhatItNeeds) {
  TempDir dir;
  // nullopt stands for a variable that is not there and "" for one that is set but empty; both
  // must lead to the same message.
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;
    std::string stderrText;  // the start of it
  } cases[] = {
      {"no token", {{"MIRELO_TOKEN", std::nullopt}}, "MIRELO_TOKEN must be set.\n"},
      {"empty token", {{"MIRELO_TOKEN", ""}}, "MIRELO_TOKEN must be set.\n"},
      {"unreadable model script",
       {{"MIRELO_TOKEN", "x"}, {"MIRELO_MODEL_SCRIPT", dir.path() + "/missing.json"}},
       dir.path() + "/missing.json"},
      {"model script not JSON",
       {{"MIRELO_TOKEN", "x"}, {"MIRELO_MODEL_SCRIPT", dir.write("bad.json", "{not json")}},
       dir.path() + "/bad.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MireloProcess process(c.environment);
    EXPECT_EQ(process.waitForExit(), 2);
    EXPECT_EQ(process.stdoutText(), "");
    const std::string& err = process.stderrText();
    EXPECT_NE(err.find(c.stderrText), std::string::npos) << err;
    // The first line feed has to be the last character. For empty text both sides would be npos,
    // as size() - 1 wraps around, so it is the search above that rules out silence.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

TEST(MireloEndToEnd, AnswersEveryRouteAndRejection) {
  Server server(R"({"contextSize": 8192})");
  // The token is judged before the route, hence 401 and not 404 for an unknown path without one.
  // Limits are crossed narrowly or by the head alone: 16777217 is one byte over the body limit and
  // is refused on the declared length with no body sent. Bare line feeds never form the \r\n\r\n
  // that ends a head, so that case is an incomplete request and its wrong token is not reached.
  const struct {
    const char* name;
    std::string request;
    std::string response;
  } cases[] = {
      {"health", get("/health"), jsonResponse(200, kHealthy)},
      {"health with a query", get("/health?verbose=1"), jsonResponse(200, kHealthy)},
      {"models", get("/v1/models"), jsonResponse(200, kModels)},
      {"no token on health", get("/health", ""), jsonResponse(401, kWrongToken)},
      {"no token on an unknown path", get("/nowhere", ""), jsonResponse(401, kWrongToken)},
      {"scheme in lower case", get("/health", std::string("Authorization: bearer ") + kToken + "\r\n"),
       jsonResponse(401, kWrongToken)},
      {"two spaces after Bearer", get("/health", std::string("Authorization: Bearer  ") + kToken + "\r\n"),
       jsonResponse(401, kWrongToken)},
      {"other token", get("/health", "Authorization: Bearer t0ken\r\n"), jsonResponse(401, kWrongToken)},
      {"token as a prefix", get("/health", std::string("Authorization: Bearer ") + kToken + "x\r\n"),
       jsonResponse(401, kWrongToken)},
      {"canonically equivalent token", get("/health", "Authorization: Bearer t0ke\u0301n\r\n"),
       jsonResponse(200, kHealthy)},
      {"spaces around the value", get("/health", std::string("aUTHORIZATION: \t Bearer ") + kToken + " \t\r\n"),
       jsonResponse(200, kHealthy)},
      {"second Authorization wins (right)", get("/health", "Authorization: Bearer nope\r\n" + kAuth),
       jsonResponse(200, kHealthy)},
      {"second Authorization wins (wrong)", get("/health", kAuth + "Authorization: Bearer nope\r\n"),
       jsonResponse(401, kWrongToken)},
      {"method in lower case", "get /health HTTP/1.1\r\n" + kAuth + "\r\n",
       jsonResponse(404, notFound("get \\/health"))},
      {"HEAD", "HEAD /health HTTP/1.1\r\n" + kAuth + "\r\n", jsonResponse(404, notFound("HEAD \\/health"))},
      {"trailing slash", get("/v1/models/"), jsonResponse(404, notFound("GET \\/v1\\/models\\/"))},
      {"single-word request line", "GET\r\n" + kAuth + "\r\n", jsonResponse(404, notFound("GET \\/"))},
      {"negative Content-Length", "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: -5\r\n" + kAuth + "\r\n",
       jsonResponse(400, invalid("Content-Length must not be negative."))},
      {"body too large", "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 16777217\r\n" + kAuth + "\r\n",
       jsonResponse(413, invalid("The request body is larger than 16777216 bytes."))},
      {"head too large", get("/health", "X-Pad: " + std::string(70000, 'p') + "\r\n" + kAuth),
       jsonResponse(431, invalid("The request head is larger than 65536 bytes."))},
      {"bare line feeds, then end of input", "GET /health HTTP/1.1\nAuthorization: Bearer x\n\n",
       jsonResponse(400, invalid("Connection closed before the request was complete."))},
      {"body cut short", "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 10\r\n" + kAuth + "\r\n{}",
       jsonResponse(400, invalid("Connection closed before the request was complete."))},
      {"nothing at all", "", jsonResponse(400, invalid("Connection closed before the request was complete."))},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(server.port(), c.request), c.response) << c.name;
  // Still serving after all of that.
  EXPECT_EQ(exchange(server.port(), get("/health")), jsonResponse(200, kHealthy));
}

// Health and the model list stay at 200 when the model is unavailable, the list merely lacking
// context_length; a chat request gets 503 with the same reason text.
TEST(MireloEndToEnd, UnavailableModelIsReportedNotAnError) {
  Server server(R"({"availability": "appleIntelligenceNotEnabled"})");
  const std::string reason =
      "Apple Intelligence is turned off. Turn it on in System Settings \u2192 Apple Intelligence & Siri.";
  EXPECT_EQ(exchange(server.port(), get("/health")),
            jsonResponse(200, R"({"available":false,"reason":")" + reason + "\"}"));
  EXPECT_EQ(exchange(server.port(), get("/v1/models")),
            jsonResponse(200, R"({"object":"list","data":[{"id":"apple-on-device","object":"model","owned_by":"apple"}]})"));
  // The body is not valid JSON, yet the answer is 503 and not 400: an unavailable model takes
  // precedence over a malformed body.
  const std::string chat = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 3\r\n" + kAuth + "\r\n[[[";
  EXPECT_EQ(exchange(server.port(), chat),
            jsonResponse(503, R"({"error":{"message":")" + reason + R"(","type":"model_unavailable"}})"));
}

TEST(MireloEndToEnd, TerminatorSplitAcrossDeliveries) {
  Server server("{}");
  const std::string request = get("/health");
  const std::string healthy = jsonResponse(200, R"({"available":true,"contextSize":4096})");
  // The request ends in \r\n\r\n, so the part held back is "\n", "\r\n" or "\n\r\n", and the
  // terminator has to be recognised across two receives.
  for (std::size_t tail : {1u, 2u, 3u}) {
    RawClient client(server.port());
    client.send(std::string_view(request).substr(0, request.size() - tail));
    // The pause also keeps the two sends from reaching the server as one piece.
    EXPECT_TRUE(client.silentFor(std::chrono::milliseconds(20))) << "answered before the head was complete";
    client.send(std::string_view(request).substr(request.size() - tail));
    EXPECT_EQ(client.readAll(), healthy) << "last " << tail << " bytes apart";
  }
}

TEST(MireloEndToEnd, PeerThatResetsGetsOnlyAStandardErrorLine) {
  Server server("{}");
  RawClient client(server.port());
  // Declares 100 body bytes and sends one, so the server is still waiting for the rest when the
  // connection is reset.
  client.send("POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 100\r\n" + kAuth + "\r\n{");
  // Let the server take in the head before the reset arrives.
  EXPECT_TRUE(client.silentFor(std::chrono::milliseconds(20)));
  client.reset();
  EXPECT_TRUE(server.process().waitForStderr("Could not send error response: ")) << server.process().stderrText();
  EXPECT_EQ(exchange(server.port(), get("/health")), jsonResponse(200, R"({"available":true,"contextSize":4096})"));
}

TEST(MireloEndToEnd, ServesOnlyIPv4Loopback) {
  Server server("{}");
  for (const char* address : {"::1", "127.0.0.2"}) {
    RawClient client(server.port(), address);
    if (client.connectError() == EAFNOSUPPORT || client.connectError() == EADDRNOTAVAIL) continue;  // no such interface
    EXPECT_EQ(client.connectError(), ECONNREFUSED) << address;
  }
  // Without this, a server that had died would pass the refusals above.
  EXPECT_EQ(exchange(server.port(), get("/health")), jsonResponse(200, R"({"available":true,"contextSize":4096})"));
}

TEST(MireloEndToEnd, SilentClientDoesNotHoldUpOthers) {
  Server server("{}");
  const std::string healthy = jsonResponse(200, R"({"available":true,"contextSize":4096})");
  RawClient silent(server.port());
  RawClient halfway(server.port());
  halfway.send("GET /health HTTP/1.1\r\n");

  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // element through a reference without a lock.
  std::vector<std::string> answers(16);
  std::vector<std::thread> clients;
  for (auto& answer : answers) clients.emplace_back([&answer, &server] { answer = exchange(server.port(), get("/health")); });
  for (auto& client : clients) client.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, healthy);

  // The waiting ones are still served once they finish their requests.
  halfway.send(kAuth + "\r\n");
  // This connection was opened before the sixteen others and has waited with just its request line
  // sent.
  EXPECT_EQ(halfway.readAll(), healthy);
  silent.send(get("/health"));
  EXPECT_EQ(silent.readAll(), healthy);
}

}  // namespace
}  // namespace mirelo::testing
