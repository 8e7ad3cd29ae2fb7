// Opening the dashboard in the desktop's default browser (source mode, on request).
// Thread-safe: no shared state; the opening runs on a detached thread of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"

namespace tallyrig {

constexpr double kBrowserDelaySeconds = 1.5;

// TALLYRIG_OPEN_BROWSER, read now: off when unset or exactly "0", "false", "no" or "".
bool _should_auto_open_browser(const EnvLookup& env = process_env());

// The desktop's opener for `url` as a program and its arguments: xdg-open on Linux, open on
// macOS. Started directly, never through a shell, so the URL stays one argument.
std::vector<std::string> browser_command(const std::string& url);

// Runs browser_command(url) with its output discarded and waits for it. Throws
// std::runtime_error when it cannot be started or reports a failure.
void open_in_browser(const std::string& url);

// The opener thread's body: waits `delay_s`, then opens `url`. Every failure is swallowed.
void _go(const std::string& url, double delay_s, const std::function<void(double)>& sleep,
         const std::function<void(const std::string&)>& open);

// Starts a detached thread that opens `url` after `delay_s` seconds, and returns at once.
void _open_browser_when_ready(const std::string& url, double delay_s = kBrowserDelaySeconds);

}  // namespace tallyrig
