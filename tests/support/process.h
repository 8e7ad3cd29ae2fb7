// Test support for integration tests: child processes, free loopback ports, temporary folders
// and a small HTTP client. Not thread-safe; one fixture per test.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallyrig::testing {

// A folder under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with its stdout and stderr captured in files. The destructor sends SIGTERM,
// then SIGKILL after 3 s, and reaps it.
class ChildProcess {
 public:
  // argv[0] is the program path. `env` entries are added to (or replace) the inherited
  // environment; a value of std::nullopt removes the variable.
  ChildProcess(std::vector<std::string> argv,
               std::map<std::string, std::optional<std::string>> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits up to `timeout` seconds; the exit status (or 128 + signal), none when still running.
  std::optional<int> wait(double timeout);
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until stdout holds `needle`; false after `timeout` seconds or when the process ended.
  bool wait_for_output(const std::string& needle, double timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir dir_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// True once something accepts TCP connections on host:port, false after `timeout` seconds.
bool wait_for_port(const std::string& host, int port, double timeout);

struct HttpReply {
  int status = 0;  // 0 when the request failed
  std::string body;
  std::string content_type;
  std::string error;
};

// One HTTP request to 127.0.0.1:port.
HttpReply http_request(int port, const std::string& method, const std::string& path,
                       const std::string& body = "",
                       const std::map<std::string, std::string>& headers = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace tallyrig::testing
