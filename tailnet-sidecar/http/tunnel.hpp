#pragma once
// Bytes both ways between two streams after an upgrade, each reader's pending
// bytes first. When one direction ends the other side's sending half is
// closed, and the tunnel waits for both; a broken direction ends both.

#include "http/stream.hpp"

#include <boost/asio/awaitable.hpp>

namespace sidecar::http {

asio::awaitable<void> tunnel(Reader& a, Reader& b);

}  // namespace sidecar::http
