/*
 * Opens the node's state and then serves three listeners from one io_context on the calling
 * thread: the LocalAPI on a Unix socket, the control API on a second one beside it, and the login
 * page on a loopback TCP port. The listeners are opened before run(), so a failure there is logged
 * and returns 1 with nothing served yet. Signals, the end of the parent's pipe and the connections
 * share one stop function, which sets the exit code and makes run() return. The socket files are
 * removed on the way out.
 */
#include "app.hpp"

#include "control_api.hpp"
#include "dev_node.hpp"
#include "http_server.hpp"
#include "local_api.hpp"
#include "log.hpp"
#include "login_page.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace devnode {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

// A socket file left by an earlier run is replaced; anything else at the path is not ours to remove.
std::string listenUnix(stream_protocol::acceptor& acceptor, const std::string& path) {
  // lstat does not follow symbolic links, so a link at the path is refused even if it points to a
  // socket.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
    ::unlink(path.c_str());
  }
  boost::system::error_code ec;
  acceptor.open(stream_protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is reported.
  if (!ec) acceptor.bind(stream_protocol::endpoint(path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen on " + path + ": " + ec.message();
  return {};
}

std::string prepareStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Mode 0700 keeps the state to its owner. Only the last path component is created, so the parent
  // directory must exist. EEXIST is accepted because the directory may have appeared since the
  // check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "create state dir " + dir.string() + ": " + std::strerror(errno);
  return {};
}

// The parent holds the other end of the pipe and the system closes it when the parent dies,
// however that happens. Bytes that arrive are discarded; only the end of the stream or a read
// error counts.
asio::awaitable<void> watchParent(asio::posix::stream_descriptor* pipe, std::function<void(int)> stop) {
  char buf[64];
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Aborted means that the read was cancelled on this side, which says nothing about the parent.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;
  }
  logLine("devnode: parent went away; exiting");
  stop(0);
}

}  // namespace

int runDevNode(const Options& options) {
  if (auto err = prepareStateDir(options.stateDir); !err.empty()) {
    logLine("devnode: " + err);
    return 1;
  }
  auto opened = DevNode::open(options.stateDir, options.ipv6);
  if (!opened.node) {
    logLine("devnode: " + opened.error);
    return 1;
  }
  DevNode& node = *opened.node;
  LocalApi localApi(node);
  ControlApi controlApi(node);
  LoginPage loginPage(node);

  // Everything that a suspended connection refers to is declared above the
  // io_context, so it is still alive while the io_context drops those connections.
  asio::io_context ioc;
  int exitCode = 0;
  std::function<void(int)> stop = [&ioc, &exitCode](int code) {
    // Set before the stop because run() returns without finishing the pending work, and the code
    // is returned soon after.
    exitCode = code;
    ioc.stop();
  };

  const std::string controlPath = options.socketPath + ".control";
  stream_protocol::acceptor api(ioc);
  stream_protocol::acceptor control(ioc);
  asio::ip::tcp::acceptor login(ioc);
  for (auto [acceptor, path] : {std::pair{&api, options.socketPath}, std::pair{&control, controlPath}}) {
    if (auto err = listenUnix(*acceptor, path); !err.empty()) {
      logLine("devnode: " + err);
      ::unlink(options.socketPath.c_str());
      return 1;
    }
  }
  boost::system::error_code ec;
  login.open(asio::ip::tcp::v4(), ec);
  // Port 0 lets the system choose a free port, so several nodes can run side by side.
  if (!ec) login.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) login.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logLine("devnode: listen for the login page: " + ec.message());
    ::unlink(options.socketPath.c_str());
    ::unlink(controlPath.c_str());
    return 1;
  }
  // Has to wait for the bind, since the port is unknown until then, and has to precede the accept
  // loops, so that no request meets a node without its login address.
  node.setLoginBase("http://127.0.0.1:" + std::to_string(login.local_endpoint().port()));

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&stop](boost::system::error_code sec, int signo) {
    // An error here means that the wait was cancelled, not that a signal came.
    if (sec) return;
    logLine("devnode: signal " + std::to_string(signo) + "; exiting");
    stop(0);
  });
  std::optional<asio::posix::stream_descriptor> parentPipe;
  if (options.parentDeathFd) {
    // The descriptor takes ownership of the fd and closes it when destroyed.
    parentPipe.emplace(ioc, *options.parentDeathFd);
    asio::co_spawn(ioc, watchParent(&*parentPipe, stop), logTaskFailure);
  }

  asio::co_spawn(ioc, acceptLoop(&api, ServerContext{&localApi, &node, stop}), logTaskFailure);
  asio::co_spawn(ioc, acceptLoop(&control, ServerContext{&controlApi, &node, stop}), logTaskFailure);
  asio::co_spawn(ioc, acceptLoop(&login, ServerContext{&loginPage, &node, stop}), logTaskFailure);

  auto ips = node.nodeIPs();
  logLine("devnode: LocalAPI on " + options.socketPath + ", control on " + controlPath + ", node " + ips.front() +
          ", CA " + node.caCertPath());

  // A throw from inside a library completion handler would otherwise end the process.
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& e) {
      logLine(std::string("devnode: unexpected failure: ") + e.what());
    }
  }
  ::unlink(options.socketPath.c_str());
  ::unlink(controlPath.c_str());
  return exitCode;
}

}  // namespace devnode
