#pragma once
// Server TLS contexts for the node's certificate: TLS 1.2 and 1.3 only, one
// certificate for the node's DNS name, handshakes for any other server name
// refused. A context never changes once built; a renewal builds a new one.

#include <tailnet_node/result.hpp>

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tailnet_node::detail {

struct CertificatePair {
  std::string keyPem;
  std::string chainPem;  // leaf first
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
  std::string serialHex;  // of the leaf, upper-case hex
};

// The daemon's "pair" answer: the private key PEM, then the chain PEM.
Result<CertificatePair> parseCertificatePair(std::string_view pem);

// Whether a handshake naming sni is for domain: no name is; a name without a
// dot is completed with the domain's suffix; case and one trailing dot are ignored.
bool serverNameMatches(std::string_view sni, std::string_view domain);

Result<std::shared_ptr<boost::asio::ssl::context>> makeServerContext(const CertificatePair& pair, std::string domain);

}  // namespace tailnet_node::detail
