/*
 * Checks how splitHostPort cuts an address into host and port, and the exact error text for
 * addresses it refuses. One loop runs over a table: a row with a null host expects an error, any
 * other a host freed of its brackets, with an IPv6 zone kept, and a port. Host and port may each
 * be empty.
 */
#include "http/address.hpp"

#include <gtest/gtest.h>

namespace sidecar::http {
namespace {

struct SplitCase {
  const char* addr;
  const char* host;  // nullptr: an error
  // The expected port, or the full error message when host is null.
  const char* portOrError;
};

TEST(SplitHostPort, Table) {
  const SplitCase cases[] = {
      {"[::1]:80", "::1", "80"},
      {"1.2.3.4:5", "1.2.3.4", "5"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"host:", "host", ""},
      {":80", "", "80"},
      {"1.2.3.4", nullptr, "address 1.2.3.4: missing port in address"},
      {"::1:80", nullptr, "address ::1:80: too many colons in address"},
      {"[::1:80", nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, "address [::1]:80:90: too many colons in address"},
      {"a[b:80", nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.addr);
    if (c.host) {
      ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().message;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.portOrError);
    } else {
      ASSERT_FALSE(r.ok()) << c.addr;
      EXPECT_EQ(r.error().message, c.portOrError);
    }
  }
}

}  // namespace
}  // namespace sidecar::http
