#pragma once
// Readiness waits for the connections' bare descriptors.
//
// A connection is a non-blocking descriptor that receives and sends directly;
// only when a call would block does it wait here. The waits share one epoll
// set of their own (each descriptor one-shot and level-triggered, so a
// readiness that came while nobody waited is reported at the next arming),
// and the io_context watches that set as a single descriptor. A connection
// thus costs the reactor nothing unless it waits, and then one epoll_ctl:
// no mode change, and no deregistration (closing the descriptor takes it
// out of the set).
//
// One per io_context (a service). Network thread only: every call from the
// thread that runs the context.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>

namespace mirelo {

namespace asio = boost::asio;

class WaitSet final : public asio::execution_context::service {
 public:
  enum class Direction { read, write };

  // One descriptor's wait, one at a time. Lives beside its descriptor and
  // must not move once it has waited; closing the descriptor takes it out of
  // the set.
  class Waiter : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

   private:
    friend class WaitSet;
    // The waiting coroutine's completion, type-erased.
    struct Pending {
      virtual ~Pending() = default;
      // Posts the completion to the handler's own executor.
      virtual void post(boost::system::error_code error) = 0;
    };
    template <class Handler>
    struct PendingHandler final : Pending {
      explicit PendingHandler(Handler h) : handler(std::move(h)) {}
      void post(boost::system::error_code error) override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, asio::append(std::move(handler), error));
      }
      Handler handler;
    };

    std::unique_ptr<Pending> handler_;
    bool registered_ = false;
  };

  static asio::execution_context::id id;

  explicit WaitSet(asio::execution_context& context);
  ~WaitSet() override;

  // The set of the context that runs `executor`.
  static WaitSet& of(const asio::any_io_executor& executor);

  // Completes once `fd` is ready in `direction` or has failed (the next
  // call on it then says how), with operation_aborted after cancel(), or
  // with the error of arming the wait.
  template <class Token>
  auto wait(Waiter& waiter, int fd, Direction direction, const asio::any_io_executor& executor, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &waiter, fd, direction, &executor](auto handler) {
          using Handler = decltype(handler);
          start(waiter, fd, direction, executor, std::make_unique<Waiter::PendingHandler<Handler>>(std::move(handler)));
        },
        token);
  }

  // Ends the waiter's wait, if any, with operation_aborted.
  void cancel(Waiter& waiter) noexcept;

 private:
  void start(Waiter& waiter, int fd, Direction direction, const asio::any_io_executor& executor,
             std::unique_ptr<Waiter::Pending> handler);
  void complete(Waiter& waiter, boost::system::error_code error);
  void watchSet(const asio::any_io_executor& executor);
  void drain();
  void shutdown() override;

  // Owned here until the first wait hands it to watched_; -1 after shutdown.
  int epoll_;
  // The set as the context sees it; created with the first wait.
  std::optional<asio::posix::stream_descriptor> watched_;
  bool handedOver_ = false;
  bool watching_ = false;
  boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>> waiting_;
};

}  // namespace mirelo
