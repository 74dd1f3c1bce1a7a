// A real browser through the real binary: headless Chromium driven by
// puppeteer-core (browser/browser_test.mjs) loads the identity page, an event
// stream, a WebSocket echo, a streamed upload and seven event streams beside
// an eighth request, all over HTTP/2. Without a Chromium that starts, the
// test fails and says so.
#include "harness.hpp"

#include "backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace sidecar::testing {
namespace {

TEST(H2Browser, ChromiumUsesHTTP2ForEveryPage) {
  const std::string dir = H2_TEST_DIR "/browser";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/puppeteer-core"))
      << "puppeteer-core is missing: run scripts/install-deps.sh";
  test_backend::Backend backend;
  Sidecar sidecar({.backendURL = "http://127.0.0.1:" + std::to_string(backend.port())});

  auto run = runCommand({"node", dir + "/browser_test.mjs", "--ip", sidecar.nodeIP(), "--dns", sidecar.dnsName(),
                         "--ca", sidecar.caFile()},
                        90s);
  auto out = json::parse(run.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << "the browser script printed: " << run.out << run.err;
  ASSERT_FALSE(out.contains("error")) << out["error"].get<std::string>();

  EXPECT_EQ(out["protocol"], "h2");
  auto identity = out["identity"].get<std::string>();
  EXPECT_NE(identity.find("Tailscale-User-Login: owner@example.com"), std::string::npos) << identity;
  EXPECT_NE(identity.find("X-Forwarded-Proto: https"), std::string::npos) << identity;
  EXPECT_EQ(out["sse"]["data"], "first") << out["sse"].dump();
  EXPECT_EQ(out["websocket"]["echo"], "hello through the sidecar") << out["websocket"].dump();

  EXPECT_EQ(out["upload"]["status"], 200) << out["upload"].dump();
  for (const auto& r : backend.requests()) {
    if (r.target != "/upload") continue;
    std::string expect(1 << 20, '\0');
    for (std::size_t i = 0; i < expect.size(); ++i) expect[i] = test_backend::patternByte(i);
    EXPECT_EQ(r.bodyBytes, expect.size());
    EXPECT_EQ(r.bodySum, test_backend::patternSum(0, expect.data(), expect.size()));
  }
  EXPECT_EQ(out["parallel"]["opened"], 7) << out["parallel"].dump();
  EXPECT_EQ(out["parallel"]["status"], 200) << out["parallel"].dump();

  backend.releaseStreams();
  sidecar.endInOrder();
}

}  // namespace
}  // namespace sidecar::testing
