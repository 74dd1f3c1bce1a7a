#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace devnode {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct IssuedCert {
  std::string dnsName;  // without the trailing dot
  std::string keyPem;   // "EC PRIVATE KEY", as the daemon hands it out
  std::string certPem;
  std::string serialHex;  // lower case
  std::chrono::system_clock::time_point notAfter;
};

inline constexpr const char* caCertFileName = "devnode-ca.pem";
inline constexpr const char* caKeyFileName = "devnode-ca-key.pem";
inline constexpr std::chrono::seconds defaultLeafLifetime{90LL * 24 * 3600};

// A local ECDSA P-256 authority whose certificate clients trust by file.
class CertificateAuthority {
 public:
  struct OpenResult;
  // Loads DIR/devnode-ca.pem and its key, or makes both when either is missing.
  static OpenResult open(const std::filesystem::path& dir);

  struct IssueResult;
  IssueResult issue(const std::string& dnsName, std::chrono::seconds lifetime) const;

  const std::filesystem::path& certPath() const { return certPath_; }

 private:
  CertificateAuthority(PkeyPtr key, X509Ptr cert, std::filesystem::path certPath)
      : key_(std::move(key)), cert_(std::move(cert)), certPath_(std::move(certPath)) {}

  PkeyPtr key_;
  X509Ptr cert_;
  std::filesystem::path certPath_;
};

struct CertificateAuthority::OpenResult {
  std::optional<CertificateAuthority> ca;
  std::string error;
};

struct CertificateAuthority::IssueResult {
  std::optional<IssuedCert> cert;
  std::string error;
};

}  // namespace devnode
