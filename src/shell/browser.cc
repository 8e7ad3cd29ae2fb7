/*
 * Opens the dashboard URL in the desktop browser from a detached thread after a delay.
 * _open_browser_when_ready starts the thread, and _go sleeps, then opens, swallowing any failure.
 * open_in_browser uses ShellExecute on Windows. Elsewhere it spawns browser_command with its
 * standard streams on /dev/null and waits for the exit status.
 */
#include "shell/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

extern char** environ;

namespace tallyrig {

bool _should_auto_open_browser(const EnvLookup& env) {
  const std::optional<std::string> value = env("TALLYRIG_OPEN_BROWSER");
  // Unset is off; otherwise is_on decides.
  return value && is_on(*value);
}

std::vector<std::string> browser_command(const std::string& url) {
#if defined(__APPLE__)
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

void open_in_browser(const std::string& url) {
#if defined(_WIN32)
  // ShellExecute returns a value above 32 on success, and 32 or less is an error code.
  const auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) throw std::runtime_error("ShellExecute failed for " + url);
#else
  std::vector<std::string> argv = browser_command(url);
  std::vector<char*> args;
  // posix_spawnp needs non-const char* argv. These point into argv's strings, which live until the
  // function returns.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input, output and error go to /dev/null, so the opener cannot read the terminal or
  // write over the console.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The opener must not inherit the blocked SIGINT/SIGTERM of our threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // The program is looked up on PATH and the URL stays a single argv element. rc is an error
  // number itself, hence strerror(rc).
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  int status = 0;
  // Retries when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit or death by a signal counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed for " + url);
  }
#endif
}

void _go(const std::string& url, double delay_s, const std::function<void(double)>& sleep,
         const std::function<void(const std::string&)>& open) {
  // If sleep throws, open is never called.
  try {
    sleep(delay_s);
    open(url);
  } catch (...) {
    // Opening the browser is a convenience: the dashboard's address is in the banner.
  }
}

void _open_browser_when_ready(const std::string& url, double delay_s) {
  // url is captured by value because the detached thread outlives the caller's string.
  std::thread([url, delay_s] {
    _go(url, delay_s,
        [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
        &open_in_browser);
  }).detach();
}

}  // namespace tallyrig
