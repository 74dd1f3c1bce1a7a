// The node layer against the real development node: start and close, every
// LocalAPI call with its failures, the bus, and the daemon's end.
#include "local_client.hpp"
#include "node_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace tailnet_node::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The kernel separates environ entries with NUL bytes, so getline splits on '\0' and each element
// is one NAME=value string. If the process is gone the stream fails to open and the result is
// empty, which a caller must check before looping over it.
std::vector<std::string> processEnvironment(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) out.push_back(entry);
  return out;
}

// The mask drops the file type and the set-id and sticky bits, leaving the rwx bits for a
// comparison such as 0700. A failed stat is recorded and yields 0, because st starts zeroed.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}


// Returns an int only because run stores its result in a std::optional<T>, which cannot hold void.
// as_tuple turns a timer error into a value, so the wait does not throw.
asio::awaitable<int> sleepABit(asio::io_context& io) {
  asio::steady_timer t(io, 200ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return 0;
}

// Both helpers record a failure without stopping the test, because ASSERT macros need a function
// returning void. watch then gives null, so callers assert on the pointer before using it; next
// gives an empty Notification, which fails the caller's later comparisons.
class NodeTest : public NodeFixture {
 protected:
  std::unique_ptr<BusWatcher> watch() {
    auto w = run(client().watchIPNBus(kWatchInitialState | kWatchNoPrivateKeys));
    EXPECT_TRUE(w.ok()) << w.error().message;
    return w.ok() ? std::move(w.value()) : nullptr;
  }
  Notification next(BusWatcher& w) {
    auto n = run(w.next());
    EXPECT_TRUE(n.ok()) << n.error().message;
    return n.ok() ? n.value() : Notification{};
  }
};

// The variable is set in this process before the daemon is spawned, so plain inheritance of the
// environment would carry it over and fail the test. It is unset right after the start so that
// later tests in the same process do not see it.
TEST_F(NodeTest, FreshStartBeginsLoginAndKeepsTheSecretFromTheDaemon) {
  ::setenv("OVRA_TAILSCALE_SECRET", "do-not-leak", 1);
  startNode();
  ::unsetenv("OVRA_TAILSCALE_SECRET");

  EXPECT_EQ(modeOf(stateDir), 0700u);
  EXPECT_EQ(modeOf(std::filesystem::path(node->socketPath()).parent_path()), 0700u);
  // A Unix socket address stores its path in a small fixed array, so a long temporary directory
  // name must not push the path past the limit.
  EXPECT_LT(node->socketPath().size(), 104u);

  const auto env = processEnvironment(node->daemonPid());
  // Without this check an unreadable environ would let the loop below pass without having looked
  // at a single entry.
  ASSERT_FALSE(env.empty());
  for (const auto& e : env) EXPECT_THAT(e, ::testing::Not(HasSubstr("do-not-leak")));
  EXPECT_THAT(env, ::testing::Contains("TS_PARENT_DEATH_FD=3"));
  EXPECT_THAT(env, ::testing::Contains("TS_LOGS_DIR=" + stateDir.string()));
  EXPECT_TRUE(internalLog.contains("devnode: LocalAPI on " + node->socketPath())) << "the daemon's stderr";
  // MatchesRegex must match the whole line, hence the trailing ".*". The pattern covers lines
  // opening with four digits and a slash, as a year-first timestamp does.
  for (const auto& l : internalLog.all()) EXPECT_THAT(l, ::testing::Not(::testing::MatchesRegex("^[0-9]{4}/.*")));

  // start began the login: the first bus line carries the state and the URL.
  auto w = watch();
  ASSERT_TRUE(w);
  auto first = next(*w);
  EXPECT_EQ(first.state, State::NeedsLogin);
  ASSERT_TRUE(first.browseToURL);
  EXPECT_THAT(*first.browseToURL, HasSubstr("/login/"));
  auto st = run(client().status());
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(st->backendState, "NeedsLogin");
  // The bus and the status call must agree on one URL; a second login begun in between could give
  // them different ones.
  EXPECT_EQ(st->authURL, *first.browseToURL);
}

// Completing and then expiring the login brings the daemon to a state with no login URL, which the
// check on loginURL confirms. A URL seen later can therefore only come from the follower created
// here, not from the login begun by startNode.
TEST_F(NodeTest, LoginIsBegunWhenNeedsLoginComesAfterStart) {
  // A real daemon may still be Starting when start returns and reach
  // NeedsLogin only once its coordination server answers; the node then
  // follows the bus and begins the login at the first NeedsLogin.
  startNode();
  completeLogin();
  ASSERT_EQ(control("POST", "/control/expire-login").status, 200u);
  ASSERT_EQ(control("GET", "/control/info").json()["loginURL"], "");
  auto w = run(client().watchIPNBus(kWatchInitialState | kWatchNoPrivateKeys));
  ASSERT_TRUE(w.ok());
  // The follower takes over the watcher, which was opened with the initial state so that a
  // NeedsLogin reached before the subscription is still delivered.
  auto follower = detail::FirstLogin::follow(io.get_executor(), node->socketPath(), detail::defaultClientTimeouts(),
                                             std::move(w.value()), userLog.sink());
  std::string url;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // control blocks without running io, so the follower advances only inside run_for. Each turn
  // gives it 20ms and then asks the daemon; the deadline keeps a follower that does nothing from
  // looping forever.
  while (url.empty() && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_for(20ms);
    url = control("GET", "/control/info").json()["loginURL"].get<std::string>();
  }
  EXPECT_THAT(url, HasSubstr("/login/"));
  // Dropping the follower may leave cancelled operations queued on io. Running io briefly lets
  // them finish while the node still exists.
  follower.reset();
  io.run_for(50ms);
}

// The login and the hand-made message are both sent before anything more is read, so the three
// notifications must be kept and handed over in order: Starting, Running, then "boom". The
// explicit JSON nulls in that message must come out as absent optionals, not as empty values.
TEST_F(NodeTest, BusDeliversInOrderThenRestartGoesStraightToRunning) {
  startNode();
  auto w = watch();
  ASSERT_TRUE(w);
  EXPECT_EQ(next(*w).state, State::NeedsLogin);
  completeLogin();
  ASSERT_EQ(control("POST", "/control/send", R"({"ErrMessage": "boom", "BrowseToURL": null, "State": null})").status,
            200u);
  std::vector<Notification> got;
  while (got.size() < 3) got.push_back(next(*w));
  EXPECT_EQ(got[0].state, State::Starting);
  EXPECT_EQ(got[1].state, State::Running);
  EXPECT_EQ(got[2].errMessage, "boom");
  EXPECT_FALSE(got[2].state);
  EXPECT_FALSE(got[2].browseToURL);

  auto st = run(client().status());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->backendState, "Running");
  ASSERT_TRUE(st->self);
  EXPECT_EQ(st->self->dnsName, "box.devnet.ts.net.");
  EXPECT_TRUE(st->tun);
  auto prof = run(client().currentProfile());
  ASSERT_TRUE(prof.ok()) << prof.error().message;
  EXPECT_EQ(prof->userProfile.loginName, "owner@example.com");
  EXPECT_EQ(prof->userProfile.displayName, "Dev Owner");

  // The watcher goes first, then the node is closed and destroyed, so that the second node has the
  // state directory to itself. stateDir is unchanged, which is what carries the login over.
  w.reset();
  ASSERT_TRUE(run(node->close()).ok());
  node.reset();

  // The login persists in the state dir: no login is begun the second time.
  startNode();
  auto w2 = watch();
  ASSERT_TRUE(w2);
  auto again = next(*w2);
  // The first state after a restart may be Starting or already Running, depending on timing, so
  // only NeedsLogin is ruled out.
  EXPECT_NE(again.state, State::NeedsLogin);
  EXPECT_FALSE(again.browseToURL);
}

// Each case arms one failure for one path, calls once to see it, and calls again to see success.
// The second call shows that the failure was used up and that the same client still works after an
// error.
TEST_F(NodeTest, EveryCallReportsTheDaemonsFailure) {
  startNode();
  struct Case {
    const char* path;
    unsigned status;
    std::function<asio::awaitable<Result<void>>(LocalClient&)> call;
    const char* message;
  };
  // Reduces calls with different value types to Result<void> so that they fit one table. The
  // awaitable is taken by value, so the coroutine frame owns it until it is awaited.
  auto asVoid = [](auto op) -> asio::awaitable<Result<void>> {
    auto r = co_await std::move(op);
    if (!r) co_return r.error();
    co_return Result<void>{};
  };
  const Case cases[] = {
      {"status", 500, [&](LocalClient& c) { return asVoid(c.status()); }, "status: 500 Internal Server Error: boom"},
      {"profiles/current", 503, [&](LocalClient& c) { return asVoid(c.currentProfile()); },
       "profiles/current: 503 Service Unavailable: boom"},
      {"whois", 500, [&](LocalClient& c) { return asVoid(c.whoIs("127.0.0.1:5")); },
       "whois: 500 Internal Server Error: boom"},
      {"login-interactive", 500, [&](LocalClient& c) { return c.startLoginInteractive(); },
       "login-interactive: 500 Internal Server Error: boom"},
      {"watch-ipn-bus", 403, [&](LocalClient& c) { return asVoid(c.watchIPNBus(18)); },
       "watch-ipn-bus: 403 Forbidden: boom"},
  };
  // For the first row the body sent is {"path": "status", "status": 500, "body": "boom\n",
  // "count": 1}. The \n is a JSON escape for a newline, yet the expected text ends in "boom", so
  // the client has to trim the trailing newline. The reason phrase, such as "Internal Server
  // Error", follows from the status code.
  for (const auto& c : cases) {
    const std::string fail = std::string(R"({"path": ")") + c.path + R"(", "status": )" + std::to_string(c.status) +
                             R"(, "body": "boom\n", "count": 1})";
    ASSERT_EQ(control("POST", "/control/fail", fail).status, 200u) << c.path;
    auto bad = run(c.call(client()));
    ASSERT_FALSE(bad.ok()) << c.path;
    EXPECT_EQ(bad.error().message, c.message);
    auto good = run(c.call(client()));
    EXPECT_TRUE(good.ok()) << c.path << ": " << (good.ok() ? "" : good.error().message);
  }
}

// A 200 is still a success code, but this call accepts only 204, so the answer is reported as an
// error in the usual form: path, status, then body.
TEST_F(NodeTest, LoginInteractiveWantsNoContent) {
  startNode();
  ASSERT_EQ(control("POST", "/control/fail", R"({"path": "login-interactive", "status": 200, "body": "{}", "count": 1})")
                .status,
            200u);
  auto r = run(client().startLoginInteractive());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "login-interactive: 200 OK: {}");
}

TEST_F(NodeTest, WhoIsOfIPv4IPv6AndMappedAddresses) {
  startNode();
  ASSERT_EQ(control("POST", "/control/peers",
                    R"({"ip": "127.0.0.5", "loginName": "ci@example.com", "displayName": "CI", "profilePicURL": "",
                        "tags": ["tag:ci"]})")
                .status,
            200u);
  struct Case {
    const char* addr;
    const char* login;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"127.0.0.1:41000", "owner@example.com", {}},
      {"[::1]:443", "owner@example.com", {}},
      {"127.0.0.5:80", "ci@example.com", {"tag:ci"}},
      {"[::ffff:127.0.0.5]:80", "ci@example.com", {"tag:ci"}},
      {"[::ffff:127.0.0.1]:9", "owner@example.com", {}},
  };
  for (const auto& c : cases) {
    auto w = run(client().whoIs(c.addr));
    ASSERT_TRUE(w.ok()) << c.addr << ": " << w.error().message;
    EXPECT_EQ(w->userProfile.loginName, c.login) << c.addr;
    EXPECT_EQ(w->node.tags, c.tags) << c.addr;
  }
  // Many handler tasks at once share the client.
  auto results = std::make_shared<std::vector<std::optional<Result<WhoIs>>>>(32);
  // Starts 32 lookups, on ports 1000 to 1031, before io runs again, so they overlap on one client.
  // Each task fills its own slot, and the completion handler moves it to index i. The shared
  // pointers keep this storage alive if the test returns early while tasks are pending.
  for (std::size_t i = 0; i < results->size(); ++i) {
    auto slot = std::make_shared<std::optional<Result<WhoIs>>>();
    asio::co_spawn(io, storeResult(client().whoIs("127.0.0.5:" + std::to_string(1000 + i)), slot),
                   [results, slot, i](std::exception_ptr) { (*results)[i] = std::move(*slot); });
  }
  auto allDone = [&] {
    return std::all_of(results->begin(), results->end(), [](const auto& r) { return r.has_value(); });
  };
  // Runs one handler at a time so that completion and deadline are checked in between. A task that
  // ended by an exception leaves its slot empty, so allDone stays false and the loop stops at 20
  // seconds.
  for (auto until = std::chrono::steady_clock::now() + 20s; !allDone() && std::chrono::steady_clock::now() < until;) {
    if (io.stopped()) io.restart();
    io.run_one_for(50ms);
  }
  ASSERT_TRUE(allDone());
  for (const auto& r : *results) {
    ASSERT_TRUE(r->ok()) << r->error().message;
    EXPECT_EQ((*r)->userProfile.loginName, "ci@example.com");
  }

  auto unknown = run(client().whoIs("127.0.0.9:1"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "whois: 404 Not Found: no match for IP:port");

  ASSERT_EQ(control("DELETE", "/control/peers?ip=127.0.0.5").status, 200u);
  EXPECT_FALSE(run(client().whoIs("127.0.0.5:80")).ok());
}

TEST_F(NodeTest, CallsTimeOutAndCancel) {
  startNode();
  // A second client on the same socket gets the short limit, leaving the fixture's client with its
  // defaults. The daemon holds the answer for 3000ms, ten times the 300ms limit, so the time-out
  // comes first.
  auto t = detail::defaultClientTimeouts();
  t.call = 300ms;
  detail::LocalClientImpl quick(io.get_executor(), node->socketPath(), t);
  ASSERT_EQ(control("POST", "/control/fail", R"({"path": "status", "hangMs": 3000, "count": 1})").status, 200u);
  auto slow = run(quick.status());
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message, "status: timed out after 300ms");

  // Cancelling the awaiting coroutine ends the call long before its deadline.
  ASSERT_EQ(control("POST", "/control/fail", R"({"path": "whois", "hangMs": 5000, "count": 1})").status, 200u);
  const auto began = std::chrono::steady_clock::now();
  auto cancelled = runCancelledAfter(io, 100ms, client().whoIs("127.0.0.1:1"));
  // The daemon would hold its answer for 5 seconds, so ending within 4 shows that the cancellation
  // sent at 100ms finished the call. The slack leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "whois: operation canceled");
  // The client is still good afterwards.
  EXPECT_TRUE(run(client().whoIs("127.0.0.1:1")).ok());
}

TEST_F(NodeTest, BusEndsWhenTheStreamEndsOrIsClosed) {
  startNode();
  auto w = watch();
  ASSERT_TRUE(w);
  // Reading the initial notification first leaves the stream empty, so the next call really waits
  // for the event under test.
  next(*w);
  ASSERT_EQ(control("POST", "/control/end-bus").status, 200u);
  auto ended = run(w->next());
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "stream ended");
  // The end is sticky: another next() reports the same error instead of waiting on a dead stream.
  EXPECT_EQ(run(w->next()).error().message, "stream ended");

  // close() from another task ends a pending next().
  auto w2 = watch();
  ASSERT_TRUE(w2);
  next(*w2);
  asio::steady_timer timer(io, 50ms);
  // The handler runs on io while run drives next() on the same thread, so close() arrives with the
  // read pending. It captures w2 by reference, which holds because w2 outlives the run call.
  timer.async_wait([&](boost::system::error_code) { w2->close(); });
  auto closed = run(w2->next());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "watcher closed");

  // So does cancelling the coroutine that waits in next().
  auto w3 = watch();
  ASSERT_TRUE(w3);
  next(*w3);
  auto cancelled = runCancelledAfter(io, 50ms, w3->next());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "operation canceled");
}

// One exit must show up in four places: the pending bus read and close both name exit status 3, a
// new call fails, and the user log gets its line. The bus error names the exit rather than the
// plain "stream ended" of a stream that closes while the daemon lives.
TEST_F(NodeTest, DaemonThatDiesEndsTheBusAndIsTheCloseError) {
  startNode();
  auto w = watch();
  ASSERT_TRUE(w);
  next(*w);
  ASSERT_EQ(control("POST", "/control/exit", R"({"code": 3})").status, 200u);
  auto ended = run(w->next());
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "tailscaled exited (exit status 3)");
  auto st = run(client().status());
  EXPECT_FALSE(st.ok());
  auto closed = run(node->close());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "stop tailscaled: it had exited (exit status 3)");
  EXPECT_TRUE(userLog.contains("tsnode: tailscaled exited unexpectedly (exit status 3)"));
}

TEST_F(NodeTest, CloseEndsTheDaemonAndRemovesItsSocket) {
  startNode();
  // The pid and the socket's directory are read before close, while the node still has a running
  // daemon to describe.
  const int pid = node->daemonPid();
  const auto sockDir = std::filesystem::path(node->socketPath()).parent_path();
  auto r = run(node->close());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Signal 0 delivers nothing and only checks that the pid exists. An unreaped child would still
  // be found and give 0.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_FALSE(std::filesystem::exists(sockDir));
  EXPECT_FALSE(userLog.contains("unexpectedly"));
  EXPECT_TRUE(run(node->close()).ok());  // idempotent
}

// An ignored signal stays ignored across exec, so sleep inherits the shell's disposition. exec
// also keeps the pid, so the final SIGKILL reaches sleep itself rather than a shell with a
// surviving child. terminate reports an error even though the child is gone, because the stop was
// not orderly.
TEST_F(NodeTest, ADaemonThatIgnoresSIGTERMIsKilled) {
  detail::ChildCommand command{"/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}, detail::childEnvironment({}, {})};
  auto child = detail::ChildProcess::spawn(io.get_executor(), command, internalLog.sink());
  ASSERT_TRUE(child.ok()) << child.error().message;
  run(sleepABit(io));  // lets the shell install its trap
  auto r = run(child.value()->terminate(300ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "it did not stop within 300ms of SIGTERM and was killed");
  EXPECT_EQ(child.value()->exitDescription(), "killed by signal 9");
}

TEST_F(NodeTest, StartFailuresAreClear) {
  struct Case {
    const char* executable;
    const char* prefix;
  };
  const Case cases[] = {
      {"/nonexistent/tailscaled", "run /nonexistent/tailscaled: No such file or directory"},
      {"STATE-IS-A-FILE", "state directory "},
      {"/bin/false", "tailscaled exited before its LocalAPI socket was ready (exit status 1)"},
  };
  // Each round starts with an empty place for the state directory: remove_all clears what the
  // previous row left, including the plain file from the second row. The error_code overload keeps
  // a failed removal from throwing.
  for (const auto& c : cases) {
    auto opts = devnodeOptions();
    opts.executable = c.executable;
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
    // This entry is a marker, not a program. It puts a regular file where the state directory
    // belongs and restores the real executable, so the directory is the only thing that can fail.
    if (std::string_view(c.executable) == "STATE-IS-A-FILE") {
      std::ofstream(stateDir.string()) << "x";
      opts = devnodeOptions();
    }
    auto n = makeNode(opts);
    auto r = run(n->start());
    ASSERT_FALSE(r.ok()) << c.executable;
    EXPECT_THAT(r.error().message, StartsWith(c.prefix));
    EXPECT_FALSE(n->localClient().ok());
    // Closing a node whose start failed is not an error, unlike closing one whose daemon died
    // after a good start.
    EXPECT_TRUE(run(n->close()).ok());
  }
}

}  // namespace
}  // namespace tailnet_node::testing
