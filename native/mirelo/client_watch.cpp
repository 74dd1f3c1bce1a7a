#include "client_watch.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace mirelo {

bool ClientWatch::left() const noexcept {
  char byte;
  const ssize_t seen = ::recv(descriptor_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (seen > 0) return false;  // more bytes: still there
  if (seen == 0) return true;  // end of stream
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace mirelo
