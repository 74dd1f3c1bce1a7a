// Latency of the node layer's LocalAPI round trips against the development
// node (or the daemon named by OVRA_TAILSCALED): median and p99 of who-is and
// status from 1 and from 16 concurrent callers on one io_context thread.
//
//   tailnet_node_bench [calls-per-caller]
#include "local_client.hpp"
#include "tailscaled_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  std::vector<double> micros;
  int failures = 0;
  int callersLeft = 0;
};

asio::awaitable<void> caller(tailnet_node::LocalClient& lc, bool whoIs, int calls, Run& run) {
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    bool ok = false;
    if (whoIs) {
      auto r = co_await lc.whoIs("127.0.0.1:" + std::to_string(40000 + i % 1000));
      ok = r.ok();
    } else {
      auto r = co_await lc.status();
      ok = r.ok();
    }
    const auto t1 = Clock::now();
    if (!ok) ++run.failures;
    run.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  --run.callersLeft;
}

void measure(asio::io_context& io, tailnet_node::LocalClient& lc, const char* what, bool whoIs, int callers, int calls) {
  Run run;
  run.callersLeft = callers;
  run.micros.reserve(static_cast<std::size_t>(callers * calls));
  const auto t0 = Clock::now();
  for (int c = 0; c < callers; ++c) asio::co_spawn(io, caller(lc, whoIs, calls, run), [](std::exception_ptr) {});
  while (run.callersLeft > 0) io.run_one();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(run.micros.begin(), run.micros.end());
  auto at = [&](double q) { return run.micros[static_cast<std::size_t>(q * static_cast<double>(run.micros.size() - 1))]; };
  std::printf("%-7s callers=%-3d calls=%-6zu median=%7.3f ms  p99=%7.3f ms  max=%7.3f ms  %8.0f calls/s  failures=%d\n",
              what, callers, run.micros.size(), at(0.5) / 1000, at(0.99) / 1000, run.micros.back() / 1000,
              static_cast<double>(run.micros.size()) / seconds, run.failures);
}

template <class T>
asio::awaitable<void> into(asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tsnode-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;

  asio::io_context io;
  auto options = tailnet_node::detail::nodeOptionsFromEnvironment();
  if (!std::getenv("OVRA_TAILSCALED")) options.executable = OVRA_DEVNODE_PATH;
  tailnet_node::NodeConfig cfg;
  cfg.stateDir = tmpl + "/state";
  cfg.hostname = "bench";
  tailnet_node::detail::TailscaledNode node(io.get_executor(), cfg, options);

  std::optional<tailnet_node::Result<void>> started;
  asio::co_spawn(io, into(node.start(), started), [](std::exception_ptr) {});
  while (!started) io.run_one();
  if (!started->ok()) {
    std::fprintf(stderr, "start: %s\n", started->error().message.c_str());
    return 1;
  }
  auto lc = node.localClient();
  std::printf("node layer round trips against %s\n", options.executable.c_str());
  for (int callers : {1, 16}) {
    const int perCaller = std::max(1, calls / callers * (callers == 1 ? 1 : 2));
    measure(io, *lc.value(), "warm-up", true, callers, std::min(perCaller, 100));
    measure(io, *lc.value(), "who-is", true, callers, perCaller);
    measure(io, *lc.value(), "status", false, callers, perCaller);
  }

  std::optional<tailnet_node::Result<void>> closed;
  asio::co_spawn(io, into(node.close(), closed), [](std::exception_ptr) {});
  while (!closed) io.run_one();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
