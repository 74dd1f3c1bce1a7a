// The LocalAPI answer decoders over arbitrary bytes: status, current login
// profile, who-is, one bus notification line, and an error answer's text.
// Beyond "no crash": a failure is a value whose text names what was decoded,
// and decoding is a function of the bytes (the same input, the same answer).
//
// Input: byte 0 picks the decoder, the rest is the answer body.
#include "decode.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace detail = tailnet_node::detail;

void require(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void checkFailure(const tailnet_node::Result<T>& r, std::string_view what) {
  if (r.ok()) return;
  require(r.error().message.starts_with("decode "));
  require(r.error().message.find(what) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto a = detail::decodeStatus(body);
      checkFailure(a, "status");
      auto b = detail::decodeStatus(body);
      require(a.ok() == b.ok());
      if (a.ok()) {
        require(a->backendState == b->backendState && a->certDomains == b->certDomains &&
                a->tailscaleIPs == b->tailscaleIPs);
      }
      break;
    }
    case 1: {
      auto a = detail::decodeLoginProfile(body);
      checkFailure(a, "login profile");
      if (a.ok()) {
        auto b = detail::decodeLoginProfile(body);
        require(b.ok() && a->userProfile.loginName == b->userProfile.loginName);
      }
      break;
    }
    case 2: {
      auto a = detail::decodeWhoIs(body);
      checkFailure(a, "whois");
      if (a.ok()) {
        auto b = detail::decodeWhoIs(body);
        require(b.ok() && a->node.tags == b->node.tags && a->userProfile.loginName == b->userProfile.loginName);
      }
      break;
    }
    case 3: {
      auto a = detail::decodeNotification(body);
      checkFailure(a, "notification");
      if (a.ok()) {
        auto b = detail::decodeNotification(body);
        require(b.ok() && a->state == b->state && a->browseToURL == b->browseToURL && a->errMessage == b->errMessage);
      }
      break;
    }
    default: {
      auto text = detail::errorBodyText(body);
      // Trimmed: never starts or ends with white space.
      if (!text.empty()) {
        require(std::string_view(" \t\r\n").find(text.front()) == std::string_view::npos);
        require(std::string_view(" \t\r\n").find(text.back()) == std::string_view::npos);
      }
      break;
    }
  }
  return 0;
}
