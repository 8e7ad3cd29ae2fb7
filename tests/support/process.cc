/*
 * Helpers that start, watch and stop programs for the integration tests, and reach them over
 * loopback. ChildProcess forks a program with an adjusted environment and sends its stdout and
 * stderr to files in its own TempDir, which is removed recursively on destruction. running() is
 * the one place that reaps the child and caches its exit status; wait, wait_for_output and the
 * destructor poll through it, and signal() sends nothing once the status is set. Every timeout is
 * in seconds on the steady clock.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace tallyrig::testing {
namespace {

// Steady-clock seconds as a double, so deadlines are not moved by changes to the wall clock.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/tallyrig-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::optional<std::string>> env) {
  // Starts from this process's environment; a value in env then replaces the variable and a
  // nullopt removes it, e.g. {"HOME", nullopt} drops HOME.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  // Every string and pointer array is built before fork, so the child only calls setpgid, open,
  // dup2, sigprocmask, execve and _exit, none of which allocates.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const std::string out = dir_.file("stdout");
  const std::string err = dir_.file("stderr");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A process group of its own keeps signals sent to the test's group, such as a terminal's
    // Ctrl-C, from reaching the child directly.
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and execve, so it is cleared here; a signal blocked in the
    // test would otherwise stay blocked in the child, SIGTERM included.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve does no PATH search, so argv[0] must be a path; if it fails, the child exits 127,
    // which wait reports.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    signal(SIGTERM);
    if (!wait(3.0)) {
      signal(SIGKILL);
      wait(5.0);
    }
  }
}

bool ChildProcess::running() {
  if (status_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal maps to 128 plus its number, as shells do: SIGTERM gives 143, SIGKILL 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // A waitpid error also counts as not running, and the status stays empty.
  return r == 0;
}

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(double timeout) {
  const double end = now() + timeout;
  while (running()) {
    // On time-out the child keeps running and the result is empty; a timeout of 0 checks just
    // once.
    if (now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ChildProcess::stdout_text() const { return read_file(dir_.file("stdout")); }
std::string ChildProcess::stderr_text() const { return read_file(dir_.file("stderr")); }

bool ChildProcess::wait_for_output(const std::string& needle, double timeout) {
  const double end = now() + timeout;
  while (now() < end) {
    if (stdout_text().find(needle) != std::string::npos) return true;
    // After exit the output is read once more, so text written just before exiting is still found.
    if (!running()) return stdout_text().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is free when returned but not held; another socket can take it before the caller
  // binds.
  close(fd);
  return ntohs(a.sin_port);
}

bool wait_for_port(const std::string& host, int port, double timeout) {
  const double end = now() + timeout;
  while (now() < end) {
    // A fresh socket for each attempt, since a socket's state after a failed connect is
    // unspecified.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // host must be an IPv4 literal; inet_pton does not resolve names.
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

HttpReply http_request(int port, const std::string& method, const std::string& path,
                       const std::string& body, const std::map<std::string, std::string>& headers) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(30);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = h;
  req.body = body;
  if (!body.empty() && !h.count("Content-Type")) req.set_header("Content-Type", "application/json");
  HttpReply reply;
  auto res = cli.send(req);
  // On a transport failure only error is filled, with httplib's text for it.
  if (!res) {
    reply.error = httplib::to_string(res.error());
    return reply;
  }
  reply.status = res->status;
  reply.body = res->body;
  reply.content_type = res->get_header_value("Content-Type");
  return reply;
}

// A file that cannot be opened reads as the empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tallyrig::testing
