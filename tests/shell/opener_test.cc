// The browser opener and the port wait against real processes and sockets on loopback: a fake
// `xdg-open` on PATH records how it was started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/clock.h"
#include "shell/browser.h"
#include "shell/port_wait.h"
#include "support/process.h"

namespace tallyrig::testing {
namespace {

// A folder holding a fake opener that writes its arguments, one per line, to `record`, and
// exits with `status`.
class FakeOpener {
 public:
  explicit FakeOpener(int status = 0) {
    // The script writes record.tmp and then renames it to record, so wait_for_record never sees a
    // half-written file.
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                               dir_.file("record.tmp") + "\nmv " + dir_.file("record.tmp") + " " +
                               record() + "\nexit " + std::to_string(status) + "\n";
    write_file(dir_.file("xdg-open"), script);
    // owner_all sets the execute bit, which the PATH search needs to run the script as xdg-open.
    std::filesystem::permissions(dir_.file("xdg-open"), std::filesystem::perms::owner_all);
  }
  std::string bin_dir() const { return dir_.path(); }
  std::string record() const { return dir_.file("record"); }
  // The fake folder comes first, so its xdg-open shadows any real one; with PATH unset,
  // /usr/bin:/bin follows it.
  std::string path_with_opener() const {
    const char* path = std::getenv("PATH");
    return bin_dir() + ":" + (path ? path : "/usr/bin:/bin");
  }
  // Polls every 20 ms; because of the rename, a record that exists is complete.
  bool wait_for_record(double timeout) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(record())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  TempDir dir_;
};

// Sets PATH for the scope.
class ScopedPath {
 public:
  // An unset PATH is saved as the empty string, so after the scope PATH is set and empty.
  explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(OpenerTest, UrlReachesTheOpenerAsOneUntouchedArgument) {
  struct {
    std::string url;
  } cases[] = {
      {"http://localhost:5050"},
      {"http://localhost:5050/;touch${IFS}pwned"},
      {"http://localhost/$(touch pwned) `touch pwned` && touch pwned | x 'q' \"d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeOpener opener;
    // Each case runs in a fresh working directory, so a command in the URL that did run would
    // leave pwned where the last check looks.
    TempDir cwd;
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    {
      ScopedPath path(opener.path_with_opener());
      EXPECT_NO_THROW(open_in_browser(c.url));
    }
    // The working directory belongs to the whole process, and cwd is removed at the end of the
    // iteration, so the old one is restored first.
    std::filesystem::current_path(old_cwd);
    // One line per argument, so exactly the URL plus one newline shows it arrived whole and
    // unexpanded; a split at ';' would give two lines.
    EXPECT_EQ(read_file(opener.record()), c.url + "\n");
    EXPECT_FALSE(std::filesystem::exists(cwd.file("pwned")));
  }
}

TEST(OpenerTest, FailingOrMissingOpenerIsReportedToTheCallerOnly) {
  FakeOpener failing(3);
  {
    ScopedPath path(failing.path_with_opener());
    EXPECT_THROW(open_in_browser("http://localhost"), std::runtime_error);
  }
  TempDir empty;
  {
    // PATH names only an empty folder, so no xdg-open is found at all, and that must throw too.
    ScopedPath path(empty.path());
    EXPECT_THROW(open_in_browser("http://localhost"), std::runtime_error);
  }
}

TEST(OpenerTest, SourceModeOpensTheBrowserWhenAskedTo) {
  FakeOpener opener;
  TempDir data;
  const int port = free_port();
  const auto started = std::chrono::steady_clock::now();
  // The PATH entry goes into the child's environment, so the service itself, not this process,
  // finds the fake opener.
  ChildProcess app({TALLYRIG_BIN}, {{"TALLYRIG_DATA_DIR", data.path()},
                                    {"HOST", "127.0.0.1"},
                                    {"PORT", std::to_string(port)},
                                    {"TALLYRIG_OPEN_BROWSER", "FALSE"},  // only exact values are off
                                    {"PATH", opener.path_with_opener()}});
  ASSERT_TRUE(opener.wait_for_record(15)) << app.stderr_text();
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The opener must not run earlier than 1.5 s after the service was started.
  EXPECT_GE(after, 1.5);
  EXPECT_EQ(read_file(opener.record()), "http://localhost:" + std::to_string(port) + "\n");
  // The service keeps running after opening the browser and exits with 0 on SIGTERM.
  EXPECT_TRUE(app.running());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(5), 0);
}

// A socket bound on loopback that starts listening only when told to.
class LateListener {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, read back by getsockname; without
  // listen, connects to it are refused.
  LateListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LateListener() { close(fd_); }
  void listen_now() { EXPECT_EQ(::listen(fd_, 4), 0); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PortWaitSocketTest, RefusedUntilTheServiceListensThenAccepted) {
  LateListener server;
  int pauses = 0;
  // Real clock and try_connect; only the pause is wrapped, and its third call starts listening, so
  // the first three attempts are refused.
  const PortWaitHooks hooks{SystemClock::instance(), &try_connect, [&](double s) {
                              std::this_thread::sleep_for(std::chrono::duration<double>(s));
                              if (++pauses == 3) server.listen_now();
                            }};
  EXPECT_TRUE(_wait_for_port("127.0.0.1", server.port(), 8.0, hooks));
  EXPECT_EQ(pauses, 3) << "three refused attempts, the fourth accepted";
}

TEST(PortWaitSocketTest, GivesUpAfterTheDeadline) {
  LateListener never;  // bound, never listening: every attempt is refused
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(_wait_for_port("127.0.0.1", never.port(), 0.5));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 0.5 + 0.6 + 0.5);  // the last attempt and its pause, plus scheduling slack
}

}  // namespace
}  // namespace tallyrig::testing
