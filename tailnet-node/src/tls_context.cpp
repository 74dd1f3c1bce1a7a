/*
 * Turns PEM text into a private key, a certificate chain, validity dates and a serial, and builds
 * an OpenSSL server context from them. parseCertificatePair splits the text into blocks and reads
 * the dates and serial from the first certificate. makeServerContext loads that pair and installs
 * two callbacks that run during each handshake: one accepts or refuses the server name through
 * serverNameMatches, the other picks the ALPN protocol. The name callback reads the domain from a
 * ServerTls that also holds the context, so both must live equally long.
 */
#include "tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace tailnet_node::detail {

namespace ssl = boost::asio::ssl;

namespace {

struct PemBlock {
  std::string label;
  std::string text;  // BEGIN line to END line, with a line feed
};

// Returns the blocks in input order and drops text between them. The END label must equal the
// BEGIN label; an unfinished block stops the scan but keeps the blocks already found.
std::vector<PemBlock> pemBlocks(std::string_view pem) {
  std::vector<PemBlock> out;
  static constexpr std::string_view begin = "-----BEGIN ";
  std::size_t pos = 0;
  while ((pos = pem.find(begin, pos)) != std::string_view::npos) {
    auto labelEnd = pem.find("-----", pos + begin.size());
    if (labelEnd == std::string_view::npos) break;
    // The begin mark is 11 characters, so in "-----BEGIN CERTIFICATE-----" the label starts at pos
    // + 11 and stops at the next five dashes.
    std::string label(pem.substr(pos + begin.size(), labelEnd - pos - begin.size()));
    std::string endMark = "-----END " + label + "-----";
    auto end = pem.find(endMark, labelEnd);
    if (end == std::string_view::npos) break;
    end += endMark.size();
    out.push_back({label, std::string(pem.substr(pos, end - pos)) + "\n"});
    pos = end;
  }
  return out;
}

// Reports the oldest queued error and empties the thread's queue, so a later failure cannot pick
// up a stale entry.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<std::chrono::system_clock::time_point> toTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Error{"bad certificate time"};
  // Certificate times are UTC; mktime would shift them by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, independent of locale: 'A' is 65 and becomes 97. Other bytes pass
  // unchanged.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

struct ServerTls {
  explicit ServerTls(std::string d) : ctx(ssl::context::tls_server), domain(std::move(d)) {}
  ssl::context ctx;
  std::string domain;
};

// A client that sends no server name gives a null pointer, passed on as an empty name, which is
// accepted. A mismatch ends the handshake with a fatal alert.
int onServerName(SSL* ssl, int* alert, void* arg) {
  const auto* tls = static_cast<const ServerTls*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (serverNameMatches(name ? name : "", tls->domain)) return SSL_TLSEXT_ERR_OK;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// TLS 1.2 suites: forward-secret key exchange with an AEAD cipher only. HTTP/2
// refuses the rest (its cipher block list, RFC 9113 section 9.2.2), and
// nothing HTTP/1.1 clients still use needs them. TLS 1.3 suites are all AEAD
// and stay the library's defaults.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ALPN, server preference: HTTP/2 first, then HTTP/1.1. A client that offers
// neither gets no ALPN answer and speaks HTTP/1.1 as before.
int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) {
  // ALPN wire format: each name follows a byte with its length, 2 for h2 and 8 for http/1.1.
  static constexpr unsigned char kOffered[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // The first list passed has priority, so a client offering http/1.1 before h2 still gets h2.
  if (SSL_select_next_proto(&chosen, outlen, kOffered, sizeof kOffered, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<CertificatePair> parseCertificatePair(std::string_view pem) {
  CertificatePair pair;
  for (auto& b : pemBlocks(pem)) {
    // Matches labels with a prefix too, such as "EC PRIVATE KEY". The first key wins, while
    // certificates are appended in order, which keeps the leaf first.
    if (b.label.find("PRIVATE KEY") != std::string::npos) {
      if (pair.keyPem.empty()) pair.keyPem = std::move(b.text);
    } else if (b.label == "CERTIFICATE") {
      pair.chainPem += b.text;
    }
  }
  if (pair.keyPem.empty()) return Error{"certificate answer has no private key"};
  if (pair.chainPem.empty()) return Error{"certificate answer has no certificate"};

  // The BIO reads chainPem in place, so the string must not change while it is in use. Only the
  // first certificate is parsed here.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pair.chainPem.data(), static_cast<int>(pair.chainPem.size())),
                                                &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!leaf) return Error{"parse certificate: " + opensslError()};
  auto nb = toTimePoint(X509_get0_notBefore(leaf.get()));
  auto na = toTimePoint(X509_get0_notAfter(leaf.get()));
  if (!nb) return nb.error();
  if (!na) return na.error();
  pair.notBefore = *nb;
  pair.notAfter = *na;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr),
                                                 &BN_free);
  // A serial that cannot be converted leaves serialHex empty instead of failing the parse.
  if (bn) {
    char* hex = BN_bn2hex(bn.get());
    if (hex) pair.serialHex = hex;
    OPENSSL_free(hex);
  }
  return pair;
}

bool serverNameMatches(std::string_view sni, std::string_view domain) {
  if (sni.empty()) return true;
  std::string name = lower(sni);
  std::string want = lower(domain);
  // The dot goes before the single-label test, so "box." is completed like "box". With domain
  // "box.tail1.ts.net.", the suffix ".tail1.ts.net" is added and the two names compare equal.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!want.empty() && want.back() == '.') want.pop_back();
  if (name.find('.') == std::string::npos) {
    auto dot = want.find('.');
    if (dot != std::string::npos) name += want.substr(dot);
  }
  return !name.empty() && name == want;
}

Result<std::shared_ptr<ssl::context>> makeServerContext(const CertificatePair& pair, std::string domain) {
  // The asio context constructor and set_options throw on failure; the catch turns that into an
  // Error like the other paths.
  try {
    auto tls = std::make_shared<ServerTls>(std::move(domain));
    auto& ctx = tls->ctx;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                    ssl::context::single_dh_use);
    SSL_CTX* native = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return Error{"TLS floor: " + opensslError()};
    if (SSL_CTX_set_cipher_list(native, kTLS12Ciphers) != 1) return Error{"TLS 1.2 ciphers: " + opensslError()};
    boost::system::error_code ec;
    ctx.use_certificate_chain(boost::asio::buffer(pair.chainPem), ec);
    if (ec) return Error{"load certificate chain: " + ec.message()};
    ctx.use_private_key(boost::asio::buffer(pair.keyPem), ssl::context::pem, ec);
    if (ec) return Error{"load private key: " + ec.message()};
    if (SSL_CTX_check_private_key(native) != 1) return Error{"private key does not match the certificate"};
    // The callback's argument lives as long as the context (same allocation).
    SSL_CTX_callback_ctrl(native, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, reinterpret_cast<void (*)()>(&onServerName));
    SSL_CTX_ctrl(native, SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, tls.get());
    SSL_CTX_set_alpn_select_cb(native, &onALPN, nullptr);
    // Points at the context but owns the whole ServerTls, domain included. Hold it until the
    // handshake ends, because a stream's own reference covers only the SSL_CTX, not the domain.
    return std::shared_ptr<ssl::context>(tls, &tls->ctx);
  } catch (const std::exception& e) {
    return Error{std::string("TLS context: ") + e.what()};
  }
}

}  // namespace tailnet_node::detail
