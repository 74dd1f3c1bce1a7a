#include "stream_delta.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace mirelo {
namespace {

// Length of the common byte prefix; memcmp does the bulk, as the prefix is
// usually all of the sent text.
std::size_t commonPrefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (std::memcmp(a.data(), b.data(), n) == 0) return n;
  constexpr std::size_t kBlock = 256;
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (a[i] == b[i]) ++i;
  return i;
}

bool isASCII(char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }

// Between two ASCII characters every cluster rule but CR LF breaks (the
// extending, prepending, Hangul, emoji and flag rules all need non-ASCII
// characters), so plain text continues without asking ICU.
bool certainBoundary(char before, char after) {
  return isASCII(before) && isASCII(after) && !(before == '\r' && after == '\n');
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::unique_ptr<icu::BreakIterator> makeClusterIterator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return nullptr;
  return it;
}

// Points the iterator at UTF-8 text without copying it; offsets are bytes.
bool attach(icu::BreakIterator& it, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_SUCCESS(status)) it.setText(&ut, status);  // keeps a shallow clone
  utext_close(&ut);
  return U_SUCCESS(status);
}

// End of the cluster that starts at `pos`, a boundary before the end.
std::size_t clusterEnd(icu::BreakIterator& it, std::size_t pos, std::size_t size) {
  const int32_t end = it.following(static_cast<int32_t>(pos));
  return end == icu::BreakIterator::DONE ? size : static_cast<std::size_t>(end);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString na = nfd->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size()))), status);
  const icu::UnicodeString nb = nfd->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))), status);
  return U_SUCCESS(status) && na == nb;
}

}  // namespace

StreamDelta::StreamDelta() : sentClusters_(makeClusterIterator()), newClusters_(makeClusterIterator()) {}
StreamDelta::~StreamDelta() = default;

std::optional<std::string> StreamDelta::next(std::string_view text) {
  const std::string_view sent = sent_;
  if (sent.empty()) {
    sent_.assign(text);
    return sent_;
  }

  const std::size_t common = commonPrefix(sent, text);
  if (common == sent.size() && common == text.size()) return std::string();

  if (common == sent.size() && certainBoundary(sent.back(), text[common])) {
    std::string delta(text.substr(common));
    sent_ += delta;
    return delta;
  }

  // Without ICU only a byte-wise continuation counts.
  if (!sentClusters_ || !newClusters_) {
    if (common != sent.size()) return std::nullopt;
    std::string delta(text.substr(common));
    sent_ += delta;
    return delta;
  }

  // Boundaries before the first differing code point are the same in both
  // texts (cluster rules look back, and at one character ahead), so the
  // comparison can start at the last sent boundary before it.
  std::size_t diff = common;
  while (diff > 0 && ((diff < sent.size() && isContinuationByte(sent[diff])) ||
                      (diff < text.size() && isContinuationByte(text[diff]))))
    --diff;
  if (!attach(*sentClusters_, sent) || !attach(*newClusters_, text)) return std::nullopt;
  std::size_t start = 0;
  if (diff > 0) {
    const int32_t before = sentClusters_->preceding(static_cast<int32_t>(diff));
    start = before == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(before);
  }

  std::size_t sentPos = start;
  std::size_t textPos = start;
  while (sentPos < sent.size()) {
    if (textPos >= text.size()) return std::nullopt;
    const std::size_t sentEnd = clusterEnd(*sentClusters_, sentPos, sent.size());
    const std::size_t textEnd = clusterEnd(*newClusters_, textPos, text.size());
    if (!canonicallyEqual(sent.substr(sentPos, sentEnd - sentPos), text.substr(textPos, textEnd - textPos)))
      return std::nullopt;
    sentPos = sentEnd;
    textPos = textEnd;
  }

  std::string delta(text.substr(textPos));
  // A byte-wise continuation only grows; an equivalent respelling is kept as
  // sent. An invalid sequence at the end of the sent text can take bytes of
  // the snapshot into its U+FFFD, so the cut need not fall at the old end.
  if (common == sent.size() && textPos == common)
    sent_ += delta;
  else
    sent_.assign(text);
  return delta;
}

}  // namespace mirelo
