// The real ovra-sidecar binary: command line, version mode, validation and
// an unwritable standard output.
#include <common/testing/process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sidecar::testing {

using namespace common::testing;
namespace {

// Starts the built sidecar as a child process and checks what a caller can observe: exit status,
// lines on standard output and text on standard error. Each test goes through runSidecar, which
// turns an argument list, environment entries and a standard-output mode into a RunResult. Two
// tables drive the parameterized tests, one for flag parsing and one for input validation; version
// mode and an unwritable standard output have tests of their own. The expected texts are compared
// exactly, so a change of wording in the binary has to be repeated here.
const std::string kUsage =
    "  -backend string\n"
    "    \tbackend URL to proxy to, e.g. http://127.0.0.1:4724 (required)\n"
    "  -control-url string\n"
    "    \tcoordination server URL (optional, defaults to Tailscale's)\n"
    "  -hostname string\n"
    "    \thostname to register on the tailnet (required)\n"
    "  -state-dir string\n"
    "    \tdirectory holding the node's Tailscale state (required)\n"
    "  -version\n"
    "    \tprint the sidecar and tailscale module versions and exit\n";

struct RunResult {
  int status;
  std::vector<std::string> out;
  std::string err;
};

// Output is read to its end before the wait, so a child that prints a lot cannot block on a full
// pipe while the test waits for it to exit. The binary's path is put in front of the caller's
// arguments, which therefore hold flags only.
RunResult runSidecar(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
               ChildOptions::Stdout mode = ChildOptions::Stdout::pipe) {
  args.insert(args.begin(), SIDECAR_BIN);
  // Nothing here may reach a daemon: a run that got past validation fails fast.
  env.emplace("OVRA_TAILSCALED", "/nonexistent/tailscaled");
  Child c(ChildOptions{args, env, mode});
  RunResult r;
  r.out = c.readRest();
  r.status = c.wait();
  r.err = c.stderrText();
  return r;
}

struct FlagCase {
  // Becomes part of the gtest name, so it must be unique within its table and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;  // before the usage; "" with usage: help
};

class FlagTest : public ::testing::TestWithParam<FlagCase> {};

// The usage heading repeats the path the binary was started with, hence SIDECAR_BIN in the
// expected text. The message that reads out.front() is evaluated only when the expectation fails,
// that is, when there is a first line.
TEST_P(FlagTest, ExitAndStandardError) {
  const auto& c = GetParam();
  const RunResult r = runSidecar(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.out.empty()) << "nothing on standard output, got " << r.out.front();
  EXPECT_EQ(r.err, c.err + "Usage of " + std::string(SIDECAR_BIN) + ":\n" + kUsage);
}

// Flags are reported with one dash even when given with two: "--port" yields "-port". A parse
// error wins over -version, and help exits 0 although it prints the same usage.
INSTANTIATE_TEST_SUITE_P(
    Cli, FlagTest,
    ::testing::Values(
        FlagCase{"unknown_flag", {"-port", "80"}, 2, "flag provided but not defined: -port\n"},
        FlagCase{"unknown_after_good", {"--state-dir=/x", "--port"}, 2, "flag provided but not defined: -port\n"},
        FlagCase{"missing_value", {"-hostname"}, 2, "flag needs an argument: -hostname\n"},
        FlagCase{"bad_bool", {"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error\n"},
        FlagCase{"bad_syntax", {"---state-dir=x"}, 2, "bad flag syntax: ---state-dir=x\n"},
        FlagCase{"version_still_parses_rest", {"-version", "-port"}, 2, "flag provided but not defined: -port\n"},
        FlagCase{"help", {"-help"}, 0, ""},
        FlagCase{"h", {"-state-dir", "x", "-h"}, 0, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// In the third argument list the bare word "stop" ends flag parsing, so the unknown "-port" after
// it is not an error, unlike in version_still_parses_rest. The bad backend URL and the absent
// secret show that validation is not reached.
TEST(Cli, VersionModeIgnoresEverythingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version=true", "--backend", "bad url"}, {"-version", "stop", "-port"}}) {
    const RunResult r = runSidecar(args, {{"OVRA_TAILSCALE_SECRET", std::nullopt}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_TRUE(r.out[0].starts_with("ovra-sidecar 2.0.0-beta.3 (")) << r.out[0];
    EXPECT_TRUE(r.out[0].ends_with(")")) << r.out[0];
    EXPECT_EQ(r.out[0].find('{'), std::string::npos) << "no event in version mode";
  }
}

struct ValidationCase {
  const char* name;
  std::vector<std::string> args;
  // nullopt stands for a variable that is not set and "" for one set to nothing; both must give
  // the same message.
  std::optional<std::string> secret;
  std::string message;
};

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// Comparing dumps of ordered_json checks the order of the keys as well as their values, and
// rejects extra keys.
TEST_P(ValidationTest, OneErrorEventExitOne) {
  const auto& c = GetParam();
  const RunResult r = runSidecar(c.args, {{"OVRA_TAILSCALE_SECRET", c.secret}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size(), 1u) << "no \"starting\" or anything else before the error";
  const auto ev = nlohmann::ordered_json::parse(r.out[0]);
  EXPECT_EQ(ev.dump(), nlohmann::ordered_json({{"event", "error"}, {"message", c.message}}).dump());
}

// Lacks only the backend, so it serves as the missing-backend case itself and as the base that
// withBackend extends.
const std::vector<std::string> kGood = {"-state-dir", "/tmp/unused-state", "-hostname", "mac"};
std::vector<std::string> withBackend(std::string b) {
  auto v = kGood;
  v.insert(v.end(), {"-backend", std::move(b)});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ValidationTest,
    ::testing::Values(
        ValidationCase{"nothing", {}, "s", "--state-dir is required"},
        ValidationCase{"state_dir_first", {"-backend", "http://x"}, "s", "--state-dir is required"},
        ValidationCase{"hostname", {"-state-dir", "/tmp/x"}, "s", "--hostname is required"},
        ValidationCase{"backend", kGood, "s", "--backend is required"},
        ValidationCase{"no_scheme", withBackend("127.0.0.1:4724"), "s",
                       "--backend \"127.0.0.1:4724\" is not a URL: first path segment in URL cannot contain colon"},
        ValidationCase{"bad_escape", withBackend("http://h/%zz"), "s",
                       "--backend \"http://h/%zz\" is not a URL: invalid URL escape \"%zz\""},
        ValidationCase{"quoted_control", withBackend("http://h/\t"), "s",
                       "--backend \"http://h/\\t\" is not a URL: net/url: invalid control character in URL"},
        ValidationCase{"ftp", withBackend("ftp://x"), "s", "--backend \"ftp://x\" must be an http(s) URL with a host"},
        ValidationCase{"no_host", withBackend("http://"), "s", "--backend \"http://\" must be an http(s) URL with a host"},
        ValidationCase{"opaque", withBackend("localhost:4724"), "s",
                       "--backend \"localhost:4724\" must be an http(s) URL with a host"},
        ValidationCase{"secret_unset", withBackend("http://127.0.0.1:4724"), std::nullopt,
                       "OVRA_TAILSCALE_SECRET must be set"},
        ValidationCase{"secret_empty", withBackend("HTTPS://127.0.0.1:4724"), "", "OVRA_TAILSCALE_SECRET must be set"}),
    [](const auto& p) { return std::string(p.param.name); });

// The error event cannot be written: the standard-error line and status 2,
// at once, whatever the cause of the write failure.
TEST(Cli, UnwritableStdoutExitsTwo) {
  struct Case {
    ChildOptions::Stdout mode;
    std::string cause;
  };
  for (const auto& c : {Case{ChildOptions::Stdout::brokenPipe, "broken pipe"},
                        Case{ChildOptions::Stdout::closed, "bad file descriptor"}}) {
    // With no arguments the missing state directory would normally give one error event and status
    // 1; failing to write that event turns the status into 2.
    const RunResult r = runSidecar({}, {}, c.mode);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ovra-sidecar: cannot write to stdout: write /dev/stdout: " + c.cause + "\n");
  }
}

}  // namespace
}  // namespace sidecar::testing
