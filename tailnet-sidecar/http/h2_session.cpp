#include "http/h2_session.hpp"

#include "http/h2_limits.hpp"
#include "http/h2_mapping.hpp"
#include "http/h2_memory.hpp"
#include "http/h2_stream.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace sidecar::http {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
// One socket read while frames are coming (a TLS record's worth)...
constexpr std::size_t kH2ReadBytes = 16 * 1024;
// ...and while the connection is quiet, the read that every idle connection
// keeps pending: a request's HEADERS fit in it; a read that fills it brings
// the large buffer back.
constexpr std::size_t kH2QuietReadBytes = 1024;
// What a quiet connection may keep of the room its last write took: small
// answers' room stays, a large answer's goes.
constexpr std::size_t kH2QuietWriteBytes = 4 * 1024;

// RFC 8441 carries no key; the backend's HTTP/1.1 handshake needs one.
std::string newWebSocketKey() {
  std::array<unsigned char, 16> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::array<unsigned char, 32> text{};
  int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

bool isConnect(const H2Fields& fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](const auto& f) { return f.first == ":method" && f.second == "CONNECT"; });
}

}  // namespace

struct H2Session::State : std::enable_shared_from_this<H2Session::State> {
  State(Stream& s, std::string r, Handler& h, asio::any_io_executor e, const Deadlines& d, Clock::time_point at)
      : stream(s), remote(std::move(r)), handler(h), ex(std::move(e)), deadlines(d), accepted(at), lastActivity(at),
        writerWake(ex), watchdogWake(ex), streamsDone(ex) {}

  ~State() {
    if (ng) nghttp2_session_del(ng);
  }

  Stream& stream;
  std::string remote;
  Handler& handler;
  asio::any_io_executor ex;
  Deadlines deadlines;
  Clock::time_point accepted;
  Clock::time_point lastActivity;  // a stream began or ended
  bool anyRequest = false;
  H2Memory memory;  // the library's; outlives ng (deleted first, in the destructor)
  nghttp2_session* ng = nullptr;
  H2Link link;
  // At most kH2MaxConcurrentStreams each: flat, so that a stream costs no
  // node of its own here.
  std::vector<std::shared_ptr<H2Stream>> streams;  // as the library knows them
  std::vector<H2Stream*> running;                  // streams whose handler runs
  std::any connectionData;  // shared by the connection's requests
  asio::steady_timer writerWake, watchdogWake, streamsDone;
  std::function<void(bool)> onBusy;
  bool busy = false;

  bool ended = false;      // the transport is done: stop reading and writing
  bool readerDone = false, writerDone = false;
  Clock::time_point endedAt;
  bool draining = false;
  bool calm = false;       // a flood: the connection ends with ENHANCE_YOUR_CALM

  int blockFrames = 0;
  std::size_t blockBytes = 0;
  std::uint64_t completed = 0, earlyResets = 0;
  double budget = kH2ControlBudget;
  Clock::time_point budgetAt = Clock::now();
  bool writing = false;
  Clock::time_point writeSince;
  // The idle writer's resumption (see parkWriter), and whether the library's
  // own call is on the stack: then the writer must not run in it.
  asio::any_completion_handler<void()>* parked = nullptr;
  int inLibrary = 0;

  // The writer sleeps until the library has something to send, or is done.
  bool writerDue() const {
    return !ng || ended || nghttp2_session_want_write(ng) || !nghttp2_session_want_read(ng);
  }
  void wakeWriter() {
    if (writerDue()) writerWake.cancel();
  }
  // An answer waits no scheduler pass behind other connections' work: an
  // idle writer of a connection with no other stream sends it now, as the
  // caller's turn goes on. With several, the pass gathers their answers into
  // one write.
  void flushWriter() {
    if (!parked || inLibrary > 0 || streams.size() > 1 || !writerDue()) return wakeWriter();
    auto resume = std::exchange(*parked, nullptr);
    parked = nullptr;
    std::move(resume)();
  }
  void end() {
    if (!ended) endedAt = Clock::now();
    ended = true;
    writerWake.cancel();
    watchdogWake.cancel();
  }

  void stopRunning(H2Stream* s) { std::erase(running, s); }

  H2Stream* streamOf(std::int32_t id) {
    return ng ? static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id)) : nullptr;
  }

  void updateBusy() {
    bool now = std::any_of(running.begin(), running.end(), [](H2Stream* s) { return !s->tunnel(); });
    if (now != busy) {
      busy = now;
      if (onBusy) onBusy(busy);
    }
  }

  // A flood: remembered, and the library told to stop processing input.
  int flood() {
    calm = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  int charge(double cost) {
    auto now = Clock::now();
    budget = std::min(kH2ControlBudget,
                      budget + std::chrono::duration<double>(now - budgetAt).count() * kH2ControlRefillPerSecond);
    budgetAt = now;
    budget -= cost;
    return budget < 0 ? flood() : 0;
  }

  void startStream(H2Stream& s, bool endStream);
  void refuse(std::int32_t id, int status);
};

namespace {

asio::awaitable<void> serveStream(std::shared_ptr<H2Session::State> st, std::shared_ptr<H2Stream> s, H2Request req) {
  try {
    Reader reader(*s);
    Exchange ex(reader, std::move(req.head), req.framing, st->remote, true);
    ex.connectionData = &st->connectionData;
    // The state outlives this coroutine (it holds st): a plain pointer keeps
    // the callback within std::function's own room.
    ex.onHijack = [state = st.get()] { state->updateBusy(); };
    co_await st->handler.serve(ex);
    co_await ex.complete();
  } catch (...) {
    // A handler must not throw; if one does, only its stream ends.
  }
  s->close();
  st->stopRunning(s.get());
  st->updateBusy();
  st->streamsDone.cancel();
  st->wakeWriter();
}

// The library's callbacks; user_data is the State. Errors are return values.
H2Session::State* stateOf(void* p) { return static_cast<H2Session::State*>(p); }

int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
  auto* st = stateOf(ud);
  if (hd->type == NGHTTP2_HEADERS) {
    st->blockFrames = 1;
    st->blockBytes = hd->length;
  } else if (hd->type == NGHTTP2_CONTINUATION) {
    st->blockBytes += hd->length;
    if (++st->blockFrames > kH2MaxHeaderBlockFrames || st->blockBytes > kH2MaxHeaderBlockBytes) return st->flood();
  }
  return 0;
}

int onBeginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* ud) {
  auto* st = stateOf(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto id = frame->hd.stream_id;
  if (st->draining || st->streams.size() >= kH2MaxConcurrentStreams) {
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::make_shared<H2Stream>(st->ex, st->link, id);
  st->streams.push_back(s);
  nghttp2_session_set_stream_user_data(ng, id, s.get());
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
  auto* st = stateOf(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: dropped
  auto* s = st->streamOf(frame->hd.stream_id);
  if (!s) return 0;
  if (!s->addField(std::string_view(reinterpret_cast<const char*>(name), namelen),
                   std::string_view(reinterpret_cast<const char*>(value), valuelen)))
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // over the list bound: this stream is reset
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* st = stateOf(ud);
  auto* s = st->streamOf(frame->hd.stream_id);
  bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (!s) return 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        st->startStream(*s, endStream);
      else if (endStream)
        s->onEndStream();
      return 0;
    case NGHTTP2_DATA:
      if (s && endStream) s->onEndStream();
      if (frame->hd.length == 0 && !endStream) return st->charge(1);
      return 0;
    case NGHTTP2_RST_STREAM:
      if (s && !s->answered()) {
        ++st->earlyResets;
        if (st->earlyResets > st->completed + kH2ResetAllowance) return st->flood();
      }
      return 0;
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
      return (frame->hd.flags & NGHTTP2_FLAG_ACK) ? 0 : st->charge(1);
    case NGHTTP2_WINDOW_UPDATE:
    case NGHTTP2_PRIORITY:
      return st->charge(1);
    default:
      return 0;
  }
}

int onFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* ud) {
  bool last = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!last) return 0;
  if (auto* s = stateOf(ud)->streamOf(frame->hd.stream_id); s && s->onAnswerSent())
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

int onInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void* ud) { return stateOf(ud)->charge(10); }

int onDataChunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                void* ud) {
  auto* st = stateOf(ud);
  if (auto* s = st->streamOf(id))
    s->onData(data, len);
  else
    nghttp2_session_consume(ng, id, len);  // a refused stream's bytes still count against the connection
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
  auto* st = stateOf(ud);
  auto it = std::find_if(st->streams.begin(), st->streams.end(), [id](const auto& s) { return s->id() == id; });
  if (it == st->streams.end()) return 0;
  if ((*it)->answered()) ++st->completed;
  (*it)->onClosed();
  // Order does not matter here; the last one moves into the gap.
  if (it != st->streams.end() - 1) *it = std::move(st->streams.back());
  st->streams.pop_back();
  st->lastActivity = Clock::now();
  return 0;
}

}  // namespace

void H2Session::State::refuse(std::int32_t id, int status) {
  auto code = std::to_string(status);
  nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                reinterpret_cast<std::uint8_t*>(code.data()), 7, code.size(), NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_response(ng, id, &nv, 1, nullptr);
}

void H2Session::State::startStream(H2Stream& s, bool endStream) {
  budget = std::min(kH2ControlBudget, budget + kH2ControlRefillPerRequest);
  anyRequest = true;
  lastActivity = Clock::now();
  auto& fields = s.fields();
  auto key = isConnect(fields) ? newWebSocketKey() : std::string();
  auto mapped = requestFromH2(fields, endStream, key);
  fields.clear();
  if (auto* no = std::get_if<H2Refusal>(&mapped)) {
    refuse(s.id(), no->status);
    return;
  }
  auto& req = std::get<H2Request>(mapped);
  s.setBodyFraming(req.framing.kind);
  s.isHeadRequest = req.head.method == "HEAD";
  if (endStream) s.onEndStream();
  auto self = std::find_if(streams.begin(), streams.end(), [&s](const auto& p) { return p.get() == &s; });
  running.push_back(&s);
  updateBusy();
  asio::co_spawn(ex, serveStream(shared_from_this(), *self, std::move(req)), [](std::exception_ptr) {});
}

namespace {

asio::awaitable<void> readLoop(std::shared_ptr<H2Session::State> st) {
  std::array<std::uint8_t, kH2QuietReadBytes> quiet;
  std::vector<std::uint8_t> busy;  // kH2ReadBytes while the peer sends much, else empty
  bool stopped = false;  // the library has given up on the peer's input
  // Reads go on after the end until the peer closes (or the watchdog does),
  // so that closing never resets a connection whose GOAWAY is still unread.
  for (;;) {
    std::uint8_t* buf = busy.empty() ? quiet.data() : busy.data();
    auto r = co_await st->stream.readSome(asio::buffer(buf, busy.empty() ? quiet.size() : busy.size()));
    if (r.bytes > 0 && !stopped && !st->ended) {
      ++st->inLibrary;
      auto rv = nghttp2_session_mem_recv(st->ng, buf, r.bytes);
      --st->inLibrary;
      if (rv < 0) {
        // Tell the peer why; the writer sends it and ends the connection.
        bool calm = st->calm || rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
        nghttp2_session_terminate_session(st->ng, calm ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
        stopped = true;
      }
      st->wakeWriter();
    }
    if (r.ec) break;
    if (busy.empty() && r.bytes == quiet.size())
      busy.resize(kH2ReadBytes);
    else if (!busy.empty() && r.bytes < quiet.size() && st->streams.empty())
      std::vector<std::uint8_t>().swap(busy);
  }
  st->end();
  st->readerDone = true;
  st->watchdogWake.cancel();
}

// The idle writer's wait on writerWake, whose resumption flushWriter may take
// out and run first (the wait, still pending, then finds nothing). The timer
// keeps the wait owned by the I/O context, which frees it if it goes first.
struct ParkedWriter {
  std::unique_ptr<asio::any_completion_handler<void()>> resume;
  H2Session::State* st;

  ParkedWriter(std::unique_ptr<asio::any_completion_handler<void()>> r, H2Session::State* s)
      : resume(std::move(r)), st(s) {}
  ParkedWriter(ParkedWriter&&) = default;
  ParkedWriter& operator=(ParkedWriter&&) = delete;
  ~ParkedWriter() {
    // Still holding the writer: the state is alive (the writer holds it).
    if (resume && *resume) st->parked = nullptr;
  }
  void operator()(error_code) {
    if (!*resume) return;
    st->parked = nullptr;
    auto r = std::exchange(*resume, nullptr);
    std::move(r)();
  }
};

asio::awaitable<void> parkWriter(H2Session::State& st) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&st](auto resume) {
        // The connection's end cancels the writer too (its other loops failing).
        auto slot = asio::get_associated_cancellation_slot(resume);
        if (slot.is_connected()) slot.assign([&st](asio::cancellation_type) { st.writerWake.cancel(); });
        auto box = std::make_unique<asio::any_completion_handler<void()>>(std::move(resume));
        st.parked = box.get();
        st.writerWake.expires_at(Clock::time_point::max());
        st.writerWake.async_wait(ParkedWriter(std::move(box), &st));
      },
      asio::use_awaitable);
}

asio::awaitable<void> writeLoop(std::shared_ptr<H2Session::State> st) {
  std::string batch;
  while (!st->ended) {
    batch.clear();
    ++st->inLibrary;
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(st->ng, &data);
      if (n < 0) {
        st->end();
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (batch.size() >= kH2WriteBatchBytes) break;
    }
    --st->inLibrary;
    if (!batch.empty()) {
      st->writing = true;
      st->writeSince = Clock::now();
      auto ec = co_await st->stream.writeAll(asio::buffer(batch));
      st->writing = false;
      if (ec) st->end();
      continue;
    }
    if (st->ended) break;
    if (!nghttp2_session_want_read(st->ng) && !nghttp2_session_want_write(st->ng)) break;
    // A quiet connection does not keep the room its last large answer took.
    if (st->streams.empty() && batch.capacity() > kH2QuietWriteBytes) std::string().swap(batch);
    co_await parkWriter(*st);
  }
  // Nothing more to say (a GOAWAY went out last, if any): end our direction;
  // the reader sees the peer's end, or the watchdog closes.
  st->end();
  st->stream.shutdownWrite();
  st->writerDone = true;
  st->watchdogWake.cancel();
}

asio::awaitable<void> watchdog(std::shared_ptr<H2Session::State> st) {
  const auto& d = st->deadlines;
  auto tick = std::clamp(std::min({d.firstHead, d.idle, d.bodyProgress}) / 10, kH2WatchdogTickMin, kH2WatchdogTickMax);
  asio::steady_timer& timer = st->watchdogWake;
  while (!(st->readerDone && st->writerDone)) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(kTuple);
    (void)ec;
    auto now = Clock::now();
    if (st->ended) {
      // The peer had its moment to close after our last word.
      if (!st->readerDone && now - st->endedAt >= tick) st->stream.close();
      continue;
    }
    for (auto* s : st->running) {
      auto owed = s->bodyOwedSince();
      if (owed && now - *owed > d.bodyProgress) s->close();
    }
    bool quiet = st->streams.empty() && st->running.empty();
    if (quiet) st->memory.trim();
    if (st->writing && now - st->writeSince > kH2SendStall) {
      st->stream.close();
      st->end();
    } else if (quiet && (st->anyRequest ? now - st->lastActivity > d.idle : now - st->accepted > d.firstHead)) {
      // No request yet, or none for a while: GOAWAY, as HTTP/1.1 closes.
      nghttp2_session_terminate_session(st->ng, NGHTTP2_NO_ERROR);
      st->wakeWriter();
    }
  }
}

}  // namespace

H2Session::H2Session(Stream& stream, std::string remoteAddr, Handler& handler, const Deadlines& deadlines,
                     std::chrono::steady_clock::time_point accepted)
    : state_(std::make_shared<State>(stream, std::move(remoteAddr), handler, stream.socket().get_executor(), deadlines,
                                     accepted)) {}

H2Session::~H2Session() = default;

void H2Session::drain() {
  auto& st = *state_;
  if (st.draining) return;
  st.draining = true;
  if (!st.ng || st.ended) return;
  nghttp2_submit_goaway(st.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(st.ng), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  st.wakeWriter();
}

asio::awaitable<void> H2Session::run() {
  using namespace asio::experimental::awaitable_operators;
  auto st = state_;
  st->onBusy = onBusy;

  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0 || nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    co_return;
  }
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, Guarded<onBeginFrame>::call);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Guarded<onBeginHeaders>::call);
  nghttp2_session_callbacks_set_on_header_callback(cb, Guarded<onHeader>::call);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Guarded<onFrameRecv>::call);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Guarded<onFrameSend>::call);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, Guarded<onInvalidFrame>::call);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Guarded<onDataChunk>::call);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Guarded<onStreamClose>::call);
  // Request bodies are acknowledged as the backend takes them, not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, kH2MaxOutboundAcks);
  nghttp2_option_set_max_settings(opt, kH2MaxSettingsEntries);
  // No RFC 7540 priority tree (we announce that below): a proxy gains nothing
  // from it, and keeping it costs every stream, closed ones included.
  nghttp2_option_set_no_closed_streams(opt, 1);
  int rv = nghttp2_session_server_new3(&st->ng, cb, st.get(), opt, st->memory.mem());
  nghttp2_session_callbacks_del(cb);
  nghttp2_option_del(opt);
  if (rv != 0) co_return;

  st->link.session = st->ng;
  st->link.socket = &st->stream.socket();
  std::weak_ptr<State> weak = st;
  st->link.wakeWriter = [weak] {
    if (auto s = weak.lock()) s->wakeWriter();
  };
  st->link.flushWriter = [weak] {
    if (auto s = weak.lock()) s->flushWriter();
  };

  const std::array<nghttp2_settings_entry, 5> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kH2MaxHeaderListBytes)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  nghttp2_submit_settings(st->ng, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(st->ng, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
  if (st->draining) {
    st->draining = false;
    drain();
  }

  try {
    co_await (readLoop(st) && writeLoop(st) && watchdog(st));
  } catch (...) {
    st->end();
  }

  // The connection is gone: every stream learns it, and its handler returns.
  st->link.session = nullptr;
  auto streams = std::move(st->streams);
  for (auto& s : streams) s->onClosed();
  while (!st->running.empty()) {
    st->streamsDone.expires_at(Clock::time_point::max());
    auto [ec] = co_await st->streamsDone.async_wait(kTuple);
    (void)ec;
  }
}

}  // namespace sidecar::http
