#include "harness.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace devnode::testing {
namespace {

using boost::beast::http::verb;

const std::string startBody = R"({"UpdatePrefs": {"Hostname": "box", "WantRunning": true}})";

class DevNodeIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(localApi(node, verb::post, "start", startBody).status, 204u);
    ASSERT_EQ(control(node, verb::post, "complete-login").status, 200u);
    nodeIP = control(node, verb::get, "info").json()["nodeIPs"][0];
  }
  TempDir dir;
  DevNodeProcess node{dir.path()};
  std::string nodeIP;
};

TEST_F(DevNodeIdentity, WhoIsMatchesByAddressOnly) {
  ASSERT_EQ(control(node, verb::post, "peers",
                    R"({"ip": "127.0.0.5", "loginName": "ci@example.com", "displayName": "CI",
                        "tags": ["tag:ci"]})")
                .status,
            200u);
  struct Case {
    std::string addr;
    unsigned status;
    std::string login;  // expected LoginName when 200
    bool tagged;
  };
  const Case cases[] = {
      {"127.0.0.1:4242", 200, "owner@example.com", false},
      {"127.0.0.1", 200, "owner@example.com", false},
      {"%5B%3A%3A1%5D%3A443", 200, "owner@example.com", false},  // [::1]:443, escaped
      {"[::1]:1", 200, "owner@example.com", false},
      {nodeIP + ":443", 200, "owner@example.com", false},
      {"127.0.0.5:9", 200, "ci@example.com", true},
      {"[::ffff:127.0.0.1]:80", 404, "", false},  // mapped addresses are not unmapped here
      {"127.0.0.9:1", 404, "", false},
      {"127.0.0.1:99999", 400, "", false},
      {"not-an-address", 400, "", false},
      {"", 400, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Response r = localApi(node, verb::get, "whois?addr=" + c.addr);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "no match for IP:port\n") << "the daemon's text exactly";
    }
    if (c.status != 200) continue;
    Json j = r.json();
    EXPECT_EQ(j["UserProfile"]["LoginName"], c.login);
    EXPECT_EQ(j["Node"].contains("Tags"), c.tagged) << j;
    EXPECT_TRUE(j["Node"]["Addresses"].is_array());
  }

  EXPECT_EQ(control(node, verb::delete_, "peers?ip=127.0.0.5").status, 200u);
  EXPECT_EQ(localApi(node, verb::get, "whois?addr=127.0.0.5:9").status, 404u);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> readCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  return out;
}

// Verifies `leaf` against the CA file the node wrote, for `host`.
bool verifies(X509* leaf, const std::string& caFile, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, caFile.c_str());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), 0);
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_X509_STRICT);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

std::string serialOf(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(DevNodeIdentity, CertificatePairOnlyOnceHttpsIsEnabled) {
  const std::string name = "box.devnet.ts.net";
  Response off = localApi(node, verb::get, "cert/" + name + "?type=pair&min_validity=0s");
  EXPECT_EQ(off.status, 500u);
  EXPECT_EQ(off.body, "your Tailscale account does not support getting TLS certs\n");

  ASSERT_EQ(control(node, verb::post, "https", R"({"enabled": true})").status, 200u);
  EXPECT_EQ(localApi(node, verb::get, "status").json()["CertDomains"], Json::array({name}));

  Response pair = localApi(node, verb::get, "cert/" + name + ".?type=pair&min_validity=0s");
  ASSERT_EQ(pair.status, 200u) << pair.body;
  EXPECT_EQ(pair.body.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u) << pair.body.substr(0, 40);
  BIO* kbio = BIO_new_mem_buf(pair.body.data(), static_cast<int>(pair.body.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  ASSERT_NE(key, nullptr);
  auto certs = readCerts(pair.body);
  ASSERT_FALSE(certs.empty());
  X509* leaf = certs[0].get();
  EXPECT_EQ(X509_check_private_key(leaf, key), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  EVP_PKEY_free(key);

  Json info = control(node, verb::get, "info").json();
  EXPECT_TRUE(verifies(leaf, info["caCert"], name));
  EXPECT_FALSE(verifies(leaf, info["caCert"], "other.devnet.ts.net"));
  EXPECT_EQ(serialOf(leaf), info["certSerial"]);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(leaf));
  EXPECT_GE(days, 89);
  EXPECT_LE(days, 90);

  Response wrong = localApi(node, verb::get, "cert/other.devnet.ts.net?type=pair");
  EXPECT_EQ(wrong.status, 500u);
  EXPECT_EQ(wrong.body, "invalid domain \"other.devnet.ts.net\"; must be one of [\"box.devnet.ts.net\"]\n");

  // A rotation with a short life is what later calls hand out.
  Json rotated = control(node, verb::post, "rotate-cert", R"({"validSeconds": 120})").json();
  EXPECT_NE(rotated["certSerial"], info["certSerial"]);
  auto again = readCerts(localApi(node, verb::get, "cert/" + name + "?type=pair").body);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(serialOf(again[0].get()), rotated["certSerial"]);
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(again[0].get()));
  EXPECT_EQ(days, 0);
  EXPECT_LE(secs, 120);

  ASSERT_EQ(control(node, verb::post, "https", R"({"enabled": false})").status, 200u);
  EXPECT_TRUE(localApi(node, verb::get, "status").json()["CertDomains"].is_null());
  EXPECT_EQ(localApi(node, verb::get, "cert/" + name + "?type=pair").status, 500u);
}

TEST_F(DevNodeIdentity, ForeignHostOrBrowserHeadersAreRefused) {
  const std::map<std::string, std::string> refused[] = {
      {{"Host", "example.com"}},
      {{"Origin", "http://evil.example"}},
      {{"Referer", "http://evil.example/"}},
  };
  for (const auto& headers : refused) {
    Response r = request(node.socketPath(), verb::get, "/localapi/v0/status", "", headers);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "invalid localapi request\n");
  }
}

}  // namespace
}  // namespace devnode::testing
