#pragma once

// Starts the real ovra-devnode binary in a temporary directory and talks to it
// over its unix sockets, as the sidecar's node layer and a test would.

#include <common/testing/process.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace devnode::testing {

using Json = nlohmann::json;

struct Response {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  Json json() const { return Json::parse(body, nullptr, false); }
};

using common::testing::TempDir;

class DevNodeProcess {
 public:
  // The state dir and sockets live under `dir`; several starts may share it.
  explicit DevNodeProcess(const std::filesystem::path& dir, std::map<std::string, std::string> env = {});
  ~DevNodeProcess();
  DevNodeProcess(const DevNodeProcess&) = delete;
  DevNodeProcess& operator=(const DevNodeProcess&) = delete;

  std::string socketPath() const { return (dir_ / "ts.sock").string(); }
  std::string controlPath() const { return socketPath() + ".control"; }
  std::filesystem::path stateDir() const { return dir_ / "state"; }

  // SIGTERM, then the exit status (or -1 when it did not exit normally).
  int terminate();
  // Waits for an exit that the process makes on its own.
  int waitExit();
  std::string stderrText() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<common::testing::Child> child_;
};

// One request on a fresh connection; Host is the LocalAPI's unless given.
Response request(const std::string& socketPath, boost::beast::http::verb method, const std::string& target,
                 const std::string& body = "", std::map<std::string, std::string> headers = {});
Response localApi(const DevNodeProcess& p, boost::beast::http::verb method, const std::string& path,
                  const std::string& body = "");
Response control(const DevNodeProcess& p, boost::beast::http::verb method, const std::string& path,
                 const std::string& body = "");
// Raw bytes in, raw bytes out (until the server closes).
std::string rawExchange(const std::string& socketPath, const std::string& bytes);
// A GET of an http://127.0.0.1:PORT/... URL.
Response httpGet(const std::string& url);

// An open watch-ipn-bus stream.
class BusStream {
 public:
  BusStream(const DevNodeProcess& p, unsigned mask);
  unsigned status() const { return status_; }
  // The next notification line; nullopt once the stream ended.
  std::optional<std::string> nextLine();
  // True when the stream ended with the chunked terminator (not a dropped connection).
  bool endedCleanly() const { return clean_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::local::stream_protocol::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
  // The parser keeps a reference to its chunk callback, so it lives here.
  std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> onChunk_;
  boost::beast::http::response_parser<boost::beast::http::empty_body> parser_;
  std::deque<std::string> lines_;
  std::string partial_;
  unsigned status_ = 0;
  bool clean_ = false;
  bool over_ = false;
};

// The next line, decoded; fails the test when the stream ended.
Json nextNotification(BusStream& bus);

}  // namespace devnode::testing
