/*
 * Builds a P-256 key and a certificate signed with that same key, and returns both as PEM text
 * through memory BIOs, so no file is touched. The name goes into the subject and the DNS
 * alternative name, while lifetime and serial are the caller's choice so that tests can check them
 * after parsing.
 */
#pragma once
// A self-signed ECDSA P-256 certificate made in memory, for TLS tests that
// need no daemon.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace tailnet_node::testing {

struct TestPem {
  std::string key;
  std::string cert;
};

inline std::string bioText(BIO* b) {
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline TestPem makeSelfSigned(const std::string& name, long validSeconds, long serial) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Starting a minute in the past makes the total lifetime validSeconds + 60: 3600 gives 3660.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), validSeconds);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  X509_add_ext(x.get(), ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x.get(), key.get(), EVP_sha256());

  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(cb.get(), x.get());
  return {bioText(kb.get()), bioText(cb.get())};
}

}  // namespace tailnet_node::testing
