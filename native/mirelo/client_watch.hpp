#pragma once
// Whether the client of a connection has gone (closed or reset), asked from a
// generation's thread while the network thread waits for the reply: a reply
// sent whole writes nothing before its end, so no failed write would tell.

namespace mirelo {

class ClientWatch {
 public:
  explicit ClientWatch(int descriptor) noexcept : descriptor_(descriptor) {}

  // A peek that takes no byte: what the client sent stays for the reader.
  // The descriptor must stay open while this may be asked.
  bool left() const noexcept;

 private:
  int descriptor_;
};

}  // namespace mirelo
