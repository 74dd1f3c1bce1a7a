#pragma once
// The node's TLS certificate, fetched from the daemon, held in memory and
// renewed in the background before it expires. Handshakes only ever read the
// current context; fetching happens on the renewal task, never inside one.
//
// Threads: the renewal runs on the executor; current() may be called from
// any thread. stop() ends the renewal; the store owns its own LocalAPI
// client, so a renewal in flight never touches the node's.

#include "local_client.hpp"
#include "tls_context.hpp"

#include <tailnet_node/node.hpp>

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace tailnet_node::detail {

// When to look again: two thirds into the certificate's life, not sooner
// than a second and not later than a day from now.
std::chrono::milliseconds renewalDelay(const CertificatePair& pair, std::chrono::system_clock::time_point now);
// After a failed or fruitless renewal: a quarter of the time left, 1 s to 10 min.
std::chrono::milliseconds retryDelay(const CertificatePair& pair, std::chrono::system_clock::time_point now);

class CertStore : public std::enable_shared_from_this<CertStore> {
 public:
  CertStore(asio::any_io_executor ex, std::string socketPath, ClientTimeouts timeouts, LogSink userLog);

  // Fetches the first certificate (once) and starts the renewal.
  asio::awaitable<Result<void>> ensureLoaded();
  std::shared_ptr<asio::ssl::context> current() const;
  std::string currentSerial() const;
  void stop();

 private:
  struct Loaded {
    CertificatePair pair;
    std::shared_ptr<asio::ssl::context> ctx;
  };
  asio::awaitable<Result<Loaded>> fetch();
  asio::awaitable<void> renewLoop();
  void install(Loaded l);

  asio::any_io_executor ex_;
  LocalClientImpl client_;
  LogSink userLog_;
  asio::cancellation_signal stopSignal_;
  bool renewing_ = false;
  bool stopped_ = false;

  mutable std::mutex mu_;  // current_ and pair_: handshakes may run elsewhere
  std::shared_ptr<asio::ssl::context> current_;
  CertificatePair pair_;
};

}  // namespace tailnet_node::detail
