/*
 * Keeps a local certificate authority on disk and signs server certificates with it. open() first
 * tries the stored certificate and key; if they do not load as a matching pair, it builds a new
 * self-signed P-256 root and writes both files. issue() makes a fresh key per certificate and
 * signs with the root held in memory, writing nothing to disk. Failures come back as an empty
 * optional beside an error text, which for OpenSSL steps is taken from its error queue.
 */
#include "certificate_authority.hpp"

#include "private_file.hpp"
#include "random.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>

namespace devnode {

namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Reports the oldest queued error, usually the root cause, and clears the rest so that a later
// failure cannot pick up stale text. With an empty queue the buffer keeps "unknown error".
std::string opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return what + ": " + buf;
}

// Returns null on failure and leaves the reason on OpenSSL's queue, where the caller's
// opensslError() finds it.
PkeyPtr makeP256Key() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
  if (EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return nullptr;
  return PkeyPtr(key);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text must be copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string certToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bioText(bio.get());
}

std::string keyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // The traditional writer yields an "EC PRIVATE KEY" block, where the default one would write
  // PKCS#8 "PRIVATE KEY". A null cipher leaves the key unencrypted.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return bioText(bio.get());
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // "hash" and "keyid" values are computed from the certificates in this context. The subject's
  // public key must therefore be set beforehand, and the issuer must already carry its subject key
  // identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

bool setRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, BnFree> bn(BN_new());
  // 127 bits fit in 16 bytes with the sign bit clear, so the serial stays positive and below the
  // 20 octets X.509 allows.
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool setCommonName(X509_NAME* name, const std::string& cn) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                    -1, -1, 0) == 1;
}

std::string serialHex(X509* cert) {
  std::unique_ptr<BIGNUM, BnFree> bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  // BN_bn2hex writes upper case, while IssuedCert promises lower case.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

struct Loaded {
  PkeyPtr key;
  X509Ptr cert;
};

// Treats unreadable, unparsable and mismatched files alike: each gives nullopt, and open() then
// makes a new pair.
std::optional<Loaded> loadExisting(const std::filesystem::path& certPath, const std::filesystem::path& keyPath) {
  auto certText = readFile(certPath);
  auto keyText = readFile(keyPath);
  if (!certText || !keyText) return std::nullopt;
  // The memory BIOs read straight from these strings without copying, so both strings must outlive
  // them.
  BioPtr cbio(BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size())));
  BioPtr kbio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
  if (!cbio || !kbio) return std::nullopt;
  X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  // Failed parsing leaves entries on the error queue. Dropping them keeps open() from blaming a
  // later step for them.
  ERR_clear_error();
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return std::nullopt;
  return Loaded{std::move(key), std::move(cert)};
}

}  // namespace

CertificateAuthority::OpenResult CertificateAuthority::open(const std::filesystem::path& dir) {
  auto certPath = dir / caCertFileName;
  auto keyPath = dir / caKeyFileName;
  if (auto loaded = loadExisting(certPath, keyPath)) {
    return {CertificateAuthority(std::move(loaded->key), std::move(loaded->cert), certPath), {}};
  }

  PkeyPtr key = makeP256Key();
  if (!key) return {std::nullopt, opensslError("make CA key")};
  X509Ptr cert(X509_new());
  if (!cert) return {std::nullopt, opensslError("make CA certificate")};
  X509* x = cert.get();
  // The order matters: the public key precedes the "hash" extension, the subject precedes its copy
  // into the issuer, and signing comes last because it covers everything before it. Version 2 is
  // the encoding of X.509 v3, which extensions need. Starting an hour in the past tolerates
  // clients whose clocks run behind. X509_sign returns the signature length, hence the comparison
  // with zero.
  bool ok = X509_set_version(x, 2) == 1 && setRandomSerial(x) &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600) != nullptr &&
            X509_set_pubkey(x, key.get()) == 1 &&
            setCommonName(X509_get_subject_name(x), "ovra devnode CA " + randomHex(4)) &&
            X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 &&
            addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE") &&
            addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExtension(x, x, NID_subject_key_identifier, "hash") &&
            X509_sign(x, key.get(), EVP_sha256()) > 0;
  if (!ok) return {std::nullopt, opensslError("build CA certificate")};

  // The key goes first. If writing the certificate then fails, the new key has no matching
  // certificate, so the next open() starts over instead of using half a pair.
  if (auto err = writeWholeFile(keyPath, keyToPem(key.get()), 0600); !err.empty()) return {std::nullopt, err};
  if (auto err = writeWholeFile(certPath, certToPem(x), 0644); !err.empty()) return {std::nullopt, err};
  return {CertificateAuthority(std::move(key), std::move(cert), certPath), {}};
}

CertificateAuthority::IssueResult CertificateAuthority::issue(const std::string& dnsName,
                                                               std::chrono::seconds lifetime) const {
  PkeyPtr key = makeP256Key();
  if (!key) return {std::nullopt, opensslError("make certificate key")};
  X509Ptr cert(X509_new());
  if (!cert) return {std::nullopt, opensslError("make certificate")};
  X509* x = cert.get();
  // The issuer name is copied from the root's subject, because clients use it to find the signer.
  // The leaf has its own key but is signed with key_. The default lifetime of 90 days reaches
  // notAfter as 7,776,000 seconds from now.
  bool ok = X509_set_version(x, 2) == 1 && setRandomSerial(x) &&
            X509_gmtime_adj(X509_getm_notBefore(x), -60) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(lifetime.count())) != nullptr &&
            X509_set_pubkey(x, key.get()) == 1 && setCommonName(X509_get_subject_name(x), dnsName) &&
            X509_set_issuer_name(x, X509_get_subject_name(cert_.get())) == 1 &&
            addExtension(x, cert_.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(x, cert_.get(), NID_key_usage, "critical,digitalSignature") &&
            addExtension(x, cert_.get(), NID_ext_key_usage, "serverAuth") &&
            addExtension(x, cert_.get(), NID_subject_key_identifier, "hash") &&
            addExtension(x, cert_.get(), NID_authority_key_identifier, "keyid:always") &&
            // dnsName is a sanitised DNS name, so it cannot smuggle further entries into this list.
            addExtension(x, cert_.get(), NID_subject_alt_name, "DNS:" + dnsName) &&
            X509_sign(x, key_.get(), EVP_sha256()) > 0;
  if (!ok) return {std::nullopt, opensslError("build certificate for " + dnsName)};

  IssuedCert out;
  out.dnsName = dnsName;
  out.keyPem = keyToPem(key.get());
  out.certPem = certToPem(x);
  out.serialHex = serialHex(x);
  // Taken from the clock a second time, so it can differ slightly from the whole-second notAfter
  // inside the certificate.
  out.notAfter = std::chrono::system_clock::now() + lifetime;
  // The PEM helpers signal failure with an empty string, which is turned into an error here.
  if (out.keyPem.empty() || out.certPem.empty()) return {std::nullopt, opensslError("encode certificate")};
  return {std::move(out), {}};
}

}  // namespace devnode
