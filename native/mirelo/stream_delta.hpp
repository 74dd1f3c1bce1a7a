#pragma once
// The rule that turns growing reply snapshots into content deltas.
//
// A snapshot continues the text already sent when its first N user-perceived
// characters (extended grapheme clusters) are canonically equivalent to the N
// characters sent so far; the delta is whatever follows them. A snapshot that
// changes, drops or extends (a combining mark joined to the last character) any
// sent character is a rewrite.
//
// Cost per snapshot: one byte comparison of the shared prefix, grapheme work
// only from the last cluster before the first differing byte, and a copy of
// the new bytes only, so it does not grow with the text already sent beyond
// that memcmp.
//
// One instance per streamed reply; not thread-safe (it owns ICU iterators).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class BreakIterator;
U_NAMESPACE_END

namespace mirelo {

class StreamDelta {
 public:
  StreamDelta();
  ~StreamDelta();
  StreamDelta(const StreamDelta&) = delete;
  StreamDelta& operator=(const StreamDelta&) = delete;

  // The part of `snapshot` to send (possibly empty), or nothing when the
  // snapshot rewrites text already sent. An accepted snapshot becomes the
  // sent text; a rejected one leaves it unchanged.
  std::optional<std::string> next(std::string_view snapshot);

  const std::string& sent() const { return sent_; }

 private:
  std::string sent_;
  std::unique_ptr<icu::BreakIterator> sentClusters_;
  std::unique_ptr<icu::BreakIterator> newClusters_;
};

}  // namespace mirelo
