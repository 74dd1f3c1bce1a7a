/*
 * Runs one control request through a curl child process and hands back the answer as JSON.
 * Failures are reported as non-fatal expectations, so the calling test carries on with whatever
 * was parsed.
 */
#pragma once
// The development node's control endpoints, reached with curl over its
// control socket as a developer would.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <common/testing/process.hpp>

namespace sidecar::testing {

using namespace common::testing;

// The body is sent only for POST; with another method it is ignored. An answer that isn't JSON
// comes back as a discarded value, not as an exception.
inline nlohmann::json devnodeControl(const std::string& socket, const std::string& method, const std::string& path,
                                     const nlohmann::json& body = nlohmann::json::object()) {
  std::vector<std::string> cmd = {"curl", "-sS", "--max-time", "20", "--unix-socket", socket, "-X", method};
  if (method == "POST") cmd.insert(cmd.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
  cmd.push_back("http://devnode/control/" + path);
  const auto r = runCommand(cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "control " << path << ": " << r.out;
  return j;
}

}  // namespace sidecar::testing
