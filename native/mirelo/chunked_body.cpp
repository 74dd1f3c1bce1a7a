/*
 * Decodes a chunked body with a state machine whose members keep its place between feeds, so a
 * feed may end anywhere, even between a CR and its LF. Chunk data is copied in runs, while the
 * framing around it is read byte by byte. Size line, data and closing CR LF repeat until a size of
 * zero leads to the trailer section, whose empty line completes the body.
 */
#include "chunked_body.hpp"

#include <algorithm>

#include "limits.hpp"

namespace mirelo {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

APIError badFraming(const std::string& what) { return {400, "The chunked body is malformed: " + what + ".", "invalid_request_error"}; }

APIError tooLarge() {
  return {413, "The request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes.", "invalid_request_error"};
}

}  // namespace

ChunkedBody::Progress ChunkedBody::reject(APIError error) {
  rejection_ = std::move(error);
  return Progress::rejected;
}

ChunkedBody::Progress ChunkedBody::feed(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (state_ == State::data) {
      const std::size_t take = std::min(chunkLeft_, bytes.size() - at);
      body_.append(bytes.substr(at, take));
      at += take;
      chunkLeft_ -= take;
      // chunkLeft_ is zero again here, and the next size line relies on that: its digits are added
      // to what chunkLeft_ holds.
      if (chunkLeft_ == 0) state_ = State::dataCR;
      continue;
    }
    const char c = bytes[at++];
    switch (state_) {
      case State::size:
      case State::extension:
        // Counts size digits, extension and the CR together, so neither leading zeros nor a long
        // extension can keep a line going without end.
        if (++lineBytes_ > kMaxChunkLineBytes) {
          return reject(badFraming("a chunk-size line is longer than " + std::to_string(kMaxChunkLineBytes) + " bytes"));
        }
        if (c == '\r') {
          // Without this an empty line would pass for size zero and end the body early.
          if (!sawDigit_) return reject(badFraming("a chunk-size line has no size"));
          state_ = State::sizeLF;
        } else if (c == '\n') {
          return reject(badFraming("a chunk-size line ends in a bare line feed"));
        } else if (state_ == State::size) {
          // Digits arrive highest first: "1a" gives 1, then 1 * 16 + 10 = 26. The subtraction
          // below cannot wrap, because each chunk was held to the room left before its data was
          // appended.
          if (const int digit = hexValue(c); digit >= 0) {
            sawDigit_ = true;
            chunkLeft_ = chunkLeft_ * 16 + static_cast<std::size_t>(digit);
            // Checked at every digit, so the size can never overflow.
            if (chunkLeft_ > static_cast<std::size_t>(kMaxBodyBytes) - body_.size()) return reject(tooLarge());
          } else if ((c == ';' || c == ' ' || c == '\t') && sawDigit_) {
            state_ = State::extension;  // skipped up to the line's end
          } else {
            return reject(badFraming("a chunk size is not a hexadecimal number"));
          }
        }
        break;
      case State::sizeLF:
        if (c != '\n') return reject(badFraming("a chunk-size line does not end in CR LF"));
        lineBytes_ = 0;
        sawDigit_ = false;
        state_ = chunkLeft_ == 0 ? State::trailer : State::data;
        break;
      case State::dataCR:
        if (c != '\r') return reject(badFraming("a chunk's data is not followed by CR LF"));
        state_ = State::dataLF;
        break;
      case State::dataLF:
        if (c != '\n') return reject(badFraming("a chunk's data is not followed by CR LF"));
        state_ = State::size;
        break;
      case State::trailer:
        // The count runs over all trailer lines and is not reset between them, so many short lines
        // meet the same limit as one long one.
        if (++trailerBytes_ > kMaxTrailerBytes) {
          return reject(badFraming("the trailer section is longer than " + std::to_string(kMaxTrailerBytes) + " bytes"));
        }
        if (c == '\r') {
          state_ = State::trailerLF;
        } else if (c == '\n') {
          return reject(badFraming("a trailer line ends in a bare line feed"));
        } else {
          ++trailerLineBytes_;
        }
        break;
      case State::trailerLF:
        if (c != '\n') return reject(badFraming("a trailer line does not end in CR LF"));
        // Nothing stood before this CR LF, so it is the empty line that ends the section. After
        // "0\r\n" a lone "\r\n" is enough.
        if (trailerLineBytes_ == 0) {
          state_ = State::done;
          // at is already past the final LF, so this counts just the bytes of this feed that do
          // not belong to the body.
          beyond_ = bytes.size() - at;
          return Progress::complete;
        }
        trailerLineBytes_ = 0;
        state_ = State::trailer;
        break;
      // Data is consumed above the switch, and done is set only as feed returns; the cases keep
      // the switch complete.
      case State::data:
      case State::done: break;
    }
  }
  return Progress::needMore;
}

}  // namespace mirelo
