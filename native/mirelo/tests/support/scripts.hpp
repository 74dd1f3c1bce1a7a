#pragma once
// Model scripts and a parallel runner shared by the abuse tests.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"

namespace mirelo::testing {

// "long": a streamed reply of many small chunks, still being generated
// while a client leaves after its first few. "huge": 8 MiB in 128 KiB words,
// more than the socket buffers (which grow to 4 MiB) and the server's batch
// bound together, so that a reader that stops makes the generation wait.
// "slow": a minute of words, for a client that leaves before a whole reply is
// sent. "tool": one tool call. Anything else: a short reply.
inline std::string abuseScript() {
  std::string longText;
  for (int i = 0; i < 400; ++i) longText += "w" + std::to_string(i) + " ";
  std::string hugeText;
  const std::string word(128 * 1024, 'h');
  for (int i = 0; i < 64; ++i) hugeText += word + " ";
  std::string slowText;
  for (int i = 0; i < 3000; ++i) slowText += "s" + std::to_string(i) + " ";
  const JSON script = {
      {"replies",
       JSON::array({JSON{{"match", "long"}, {"text", longText}, {"delayMs", 1}},
                    JSON{{"match", "huge"}, {"text", hugeText}},
                    JSON{{"match", "slow"}, {"text", slowText}, {"delayMs", 20}},
                    JSON{{"match", "tool"}, {"toolCalls", JSON::array({JSON{{"name", "lookup"}, {"arguments", {{"q", "x"}}}}})}},
                    JSON{{"text", "A short reply."}}})}};
  return script.dump();
}

// Runs job(0) .. job(count - 1) on `threads` threads.
inline void runInParallel(int count, int threads, const std::function<void(int)>& job) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) job(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

}  // namespace mirelo::testing
