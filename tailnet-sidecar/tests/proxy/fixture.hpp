#pragma once
// The proxy in front of the recording backend, served over TLS on loopback.

#include "proxy.hpp"
#include "support/proxy_support.hpp"

#include "backend.hpp"

#include <gtest/gtest.h>

namespace sidecar::testing {

// The last request the backend received (a failure when there is none).
inline test_backend::Recorded lastRequestOf(const test_backend::Backend& backend) {
  auto all = backend.requests();
  EXPECT_FALSE(all.empty());
  return all.empty() ? test_backend::Recorded{} : all.back();
}

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override { who.add("127.0.0.1", untaggedOwner()); }

  void start(std::string path = "", std::string query = "", std::uint16_t backendPort = 0,
             std::string address = "127.0.0.1") {
    sidecar::URL url{"http", "127.0.0.1:" + std::to_string(backendPort ? backendPort : backend.port()), path, query};
    server = std::make_unique<RunningServer>(sidecar::newProxyHandler(url, who, "s3cret", kDNSName, out),
                                             cert.serverContext(), address);
  }

  std::unique_ptr<Client> connect(std::string address = "127.0.0.1") {
    return std::make_unique<Client>(server->port(), true, &cert, address);
  }

  // One request on a new connection, closed after the answer.
  std::string fetch(const std::string& target, const std::string& extraHeaders = "", const std::string& method = "GET") {
    auto c = connect();
    c->send(method + " " + target + " HTTP/1.1\r\nHost: " + kDNSName + "\r\n" + extraHeaders +
            "Connection: close\r\n\r\n");
    return c->readAll();
  }

  test_backend::Recorded lastRequest() { return lastRequestOf(backend); }

  TestCert cert;
  test_backend::Backend backend;
  WhoIsTable who;
  LogLines logs;
  sidecar::Emitter out{logs.writer()};
  std::unique_ptr<RunningServer> server;  // last: it goes first
};

using Values = std::vector<std::string>;

}  // namespace sidecar::testing
