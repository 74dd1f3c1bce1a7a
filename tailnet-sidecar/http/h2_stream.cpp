#include "http/h2_stream.hpp"

#include "http/h2_limits.hpp"
#include "http/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <utility>
#include <vector>

namespace sidecar::http {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A browser's request has a dozen or so fields: room for them at once.
constexpr std::size_t kTypicalFields = 16;

// Into `nv`, whose room is kept from answer to answer.
std::vector<nghttp2_nv>& nameValues(const H2Fields& fields, std::vector<nghttp2_nv>& nv) {
  nv.clear();
  nv.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // The library copies names and values while it submits.
    nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                            value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

ssize_t readAnswerCallback(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
  return static_cast<H2Stream*>(source->ptr)->readAnswer(buf, length, flags);
}

}  // namespace

H2Stream::H2Stream(asio::any_io_executor ex, H2Link& link, std::int32_t id)
    : ex_(std::move(ex)), link_(link), id_(id), wake_(ex_, std::chrono::steady_clock::time_point::max()) {}

bool H2Stream::addField(std::string_view name, std::string_view value) {
  auto& fields = link_.requestFields;
  if (fieldBytes_ == 0) {
    fields.clear();
    fields.reserve(kTypicalFields);
  }
  fieldBytes_ += name.size() + value.size() + 32;
  if (fieldBytes_ > kH2MaxHeaderListBytes) return false;
  fields.emplace_back(name, value);
  return true;
}

void H2Stream::onData(const std::uint8_t* data, std::size_t n) {
  std::string_view piece(reinterpret_cast<const char*>(data), n);
  if (inKind_ == BodyKind::Chunked && !tunnel_)
    appendChunk(in_, piece);
  else
    in_.append(piece);
  unacked_ += n;
  lastData_ = std::chrono::steady_clock::now();
  notify();
}

std::optional<std::chrono::steady_clock::time_point> H2Stream::bodyOwedSince() const {
  if (inEnd_ || closed_ || tunnel_ || inKind_ == BodyKind::None || !in_.empty() || unacked_ > 0) return std::nullopt;
  return lastData_;
}

void H2Stream::onEndStream() {
  inEnd_ = true;
  if (inKind_ == BodyKind::Chunked && !lastChunkQueued_) {
    appendLastChunk(in_, nullptr);
    lastChunkQueued_ = true;
  }
  notify();
}

void H2Stream::onClosed() {
  closed_ = true;
  // Bytes nobody will read any more go back to the connection's window.
  if (link_.session && unacked_ > 0) nghttp2_session_consume_connection(link_.session, unacked_);
  unacked_ = 0;
  notify();
  // Closed behind its whole answer (now sent in the writer's turn, which may
  // run inside the exchange's own write): the exchange has nothing to abort.
  if (!answered_) tellGone();
}

bool H2Stream::notifyGone(std::function<void()> onGone) {
  // Gone already: a read says so at once.
  if (onGone && (closed_ || readsEnded_)) return false;
  onGone_ = std::move(onGone);
  return true;
}

void H2Stream::tellGone() {
  // Taken first: what it runs may close this stream again.
  if (auto f = std::exchange(onGone_, nullptr)) f();
}

void H2Stream::notify() { wake_.cancel(); }

asio::awaitable<bool> H2Stream::wait() {
  wake_.expires_at(std::chrono::steady_clock::time_point::max());
  waiting_ = true;
  auto [ec] = co_await wake_.async_wait(kTuple);
  (void)ec;
  waiting_ = false;
  if (cancelled_) {
    cancelled_ = false;
    co_return false;
  }
  // Our own notify() cancels the wait too; only the caller's cancellation counts.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

void H2Stream::cancel() {
  // With nobody waiting there is nothing to end, and a remembered cancel would abort some later
  // wait.
  if (!waiting_) return;
  cancelled_ = true;
  notify();
}

asio::awaitable<IoResult> H2Stream::writeGather(std::span<const asio::const_buffer> bufs) {
  IoResult r;
  for (const auto& b : bufs) {
    r.ec = co_await writeAll(b);
    if (r.ec) break;
    r.bytes += b.size();
  }
  co_return r;
}

asio::awaitable<IoResult> H2Stream::readSome(asio::mutable_buffer buf) {
  for (;;) {
    if (readsEnded_) co_return IoResult{asio::error::connection_reset, 0};
    // Buffered bytes are delivered before closed_ is looked at, so what arrived before the stream
    // ended is not lost. Credit goes back only when in_ is empty: 10000 unchunked bytes read 4096
    // at a time leave as 4096, 4096 and 1808, and the third read returns all 10000 to the window.
    if (!in_.empty()) {
      auto n = std::min(buf.size(), in_.size());
      std::memcpy(buf.data(), in_.data(), n);
      in_.erase(0, n);
      // The relay has taken the bytes: now the peer may send more.
      if (in_.empty() && unacked_ > 0 && link_.session) {
        nghttp2_session_consume(link_.session, id_, unacked_);
        unacked_ = 0;
        lastData_ = std::chrono::steady_clock::now();  // the peer's turn starts now
        link_.wakeWriter();
      }
      co_return IoResult{{}, n};
    }
    if (closed_) co_return IoResult{asio::error::connection_reset, 0};
    // Only a tunnel ends with the peer's END_STREAM; a request's body has its
    // own end, and after it a read waits for the stream to go (peer gone).
    if (inEnd_ && tunnel_) co_return IoResult{asio::error::eof, 0};
    if (!co_await wait()) co_return IoResult{asio::error::operation_aborted, 0};
  }
}

asio::awaitable<error_code> H2Stream::writeAll(asio::const_buffer buf) {
  if ((closed_ && !answered_) || !link_.session) co_return asio::error::connection_reset;
  std::string_view bytes(static_cast<const char*>(buf.data()), buf.size());
  if (auto ec = takeAnswer(bytes)) {
    close();
    co_return ec;
  }
  resumeData();
  while (!closed_ && !outEnd_ && out_.size() - outBegin_ > kH2StreamSendBuffer) {
    if (!co_await wait()) co_return asio::error::operation_aborted;
  }
  if (closed_ && !answered_) co_return asio::error::connection_reset;
  co_return error_code{};
}

error_code H2Stream::takeAnswer(std::string_view bytes) {
  if (outState_ == Out::Raw) {
    out_.append(bytes);
    return {};
  }
  // Usually a write holds whole heads and chunk lines: it is read in place,
  // and only what it leaves incomplete waits for the next one.
  if (parse_.empty()) {
    auto ec = parseAnswer(bytes);
    if (!ec) parse_.assign(bytes);
    return ec;
  }
  parse_.append(bytes);
  std::string_view pending(parse_);
  auto before = pending.size();
  auto ec = parseAnswer(pending);
  parse_.erase(0, before - pending.size());
  return ec;
}

error_code H2Stream::parseAnswer(std::string_view& in) {
  for (;;) {
    switch (outState_) {
      case Out::Head: {
        auto parsed = parseResponseHead(in);
        if (std::holds_alternative<NeedMore>(parsed)) return {};
        if (std::holds_alternative<HeadError>(parsed)) return asio::error::invalid_argument;
        auto& p = std::get<ParsedHead<ResponseHead>>(parsed);
        in.remove_prefix(p.consumed);
        if (p.head.status / 100 == 1 && p.head.status != 101) {
          responseToH2(p.head, false, link_.answerFields);
          auto& nv = nameValues(link_.answerFields, link_.nameValues);
          nghttp2_submit_headers(link_.session, NGHTTP2_FLAG_NONE, id_, nullptr, nv.data(), nv.size(), nullptr);
          continue;
        }
        if (p.head.status == 101) {
          // The backend agreed to the upgrade: 200 on the stream, then bytes.
          tunnel_ = true;
          outState_ = Out::Raw;
          if (auto ec = submitHead(std::move(p.head))) return ec;
          out_.append(in);
          in = {};
          return {};
        }
        auto framing = responseFraming(p.head, isHeadRequest);
        if (!framing) return asio::error::invalid_argument;
        outFraming_ = *framing;
        outLeft_ = framing->length;
        outState_ = framing->kind == BodyKind::None ? Out::Done : Out::Body;
        if (auto ec = submitHead(std::move(p.head))) return ec;
        continue;
      }
      case Out::Body:
        if (outFraming_.kind == BodyKind::Length) {
          auto n = static_cast<std::size_t>(std::min<std::uint64_t>(outLeft_, in.size()));
          out_.append(in.substr(0, n));
          in = {};
          outLeft_ -= n;
          if (outLeft_ == 0) {
            outState_ = Out::Done;
            endAnswer(nullptr);
          }
          return {};
        }
        if (outFraming_.kind == BodyKind::Chunked) {
          for (;;) {
            auto step = decoder_.decode(in);
            if (step.error) return asio::error::invalid_argument;
            out_.append(step.data);
            in.remove_prefix(step.consumed);
            if (step.done) {
              outState_ = Out::Done;
              endAnswer(&decoder_.trailers());
              break;
            }
            if (step.consumed == 0) break;
          }
          return {};
        }
        // Close-delimited: the body is whatever comes until the write side ends.
        out_.append(in);
        in = {};
        return {};
      case Out::Raw:
        out_.append(in);
        in = {};
        return {};
      case Out::Done:
        in = {};
        return {};
    }
  }
}

error_code H2Stream::submitHead(ResponseHead head) {
  responseToH2(head, tunnel_, link_.answerFields);
  auto& nv = nameValues(link_.answerFields, link_.nameValues);
  bool body = outState_ != Out::Done;
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = &Guarded<readAnswerCallback>::call;
  int rv = nghttp2_submit_response(link_.session, id_, nv.data(), nv.size(), body ? &provider : nullptr);
  if (rv != 0) return asio::error::invalid_argument;
  submitted_ = true;
  if (!body) {
    outEnd_ = true;
    answered_ = true;
  }
  link_.wakeWriter();
  return {};
}

void H2Stream::endAnswer(const Headers* trailers) {
  outEnd_ = true;
  if (trailers && !trailers->empty()) {
    // Copied now because readAnswer() submits them only once out_ has drained.
    trailers_ = *trailers;
    trailersPending_ = true;
  }
}

void H2Stream::resumeData() {
  if (link_.session && submitted_ && deferred_ && !closed_) {
    deferred_ = false;
    nghttp2_session_resume_data(link_.session, id_);
  }
  if (link_.flushWriter) link_.flushWriter();
}

ssize_t H2Stream::readAnswer(std::uint8_t* buf, std::size_t len, std::uint32_t* flags) {
  auto avail = out_.size() - outBegin_;
  auto n = std::min(len, avail);
  if (n > 0) {
    std::memcpy(buf, out_.data() + outBegin_, n);
    outBegin_ += n;
    if (outBegin_ == out_.size()) {
      out_.clear();
      outBegin_ = 0;
    } else if (outBegin_ >= kH2StreamSendBuffer) {
      out_.erase(0, outBegin_);
      outBegin_ = 0;
    }
    notify();  // a write waiting for room may go on
  }
  if (out_.size() == outBegin_ && outEnd_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (trailersPending_) {
      trailersPending_ = false;
      auto fields = trailersToH2(trailers_);
      if (!fields.empty()) {
        auto& nv = nameValues(fields, link_.nameValues);
        if (nghttp2_submit_trailer(link_.session, id_, nv.data(), nv.size()) == 0)
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    answered_ = true;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void H2Stream::shutdownWrite() {
  // The tunnel's other side has ended its direction: END_STREAM.
  if (outState_ == Out::Raw || outState_ == Out::Body) {
    // A close-delimited body ends here too, as parseAnswer() has no length to go by. Before a
    // final head there is no body to end and the call does nothing.
    outState_ = Out::Done;
    outEnd_ = true;
    resumeData();
  }
}

asio::awaitable<void> H2Stream::gracefulClose() {
  shutdownWrite();
  co_return;
}

void H2Stream::close() {
  if (closed_) return;
  readsEnded_ = true;
  if (outEnd_) {
    // An answer queued whole goes out as it is; a body still coming is
    // refused after it.
    if (!inEnd_ && endSent_ && link_.session) {
      nghttp2_submit_rst_stream(link_.session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_NO_ERROR);
      link_.wakeWriter();
    }
    resetAfterAnswer_ = !inEnd_ && !endSent_;
    notify();
    return;
  }
  if (link_.session) {
    nghttp2_submit_rst_stream(link_.session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
    if (link_.wakeWriter) link_.wakeWriter();
  }
  closed_ = true;
  notify();
  tellGone();
}

}  // namespace sidecar::http
