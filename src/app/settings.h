// Environment settings, read once at start, and the small start-up helpers that other parts use:
// the port choice and test, the host's LAN address and the dashboard URL form.
// Thread-safe: Settings is an immutable value after start; the functions keep no state.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tallyrig {

// A setting that cannot be read; the program stops at load with this message.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks up an environment variable: none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

struct Settings {
  std::string host = "0.0.0.0";
  std::optional<long long> port;  // PORT from the environment, when set
  std::string mdns_name = "tallyrig";
  bool mdns_enabled = true;
  std::optional<std::string> open_browser;  // TALLYRIG_OPEN_BROWSER, when set
};

// Reads HOST, PORT, MDNS_NAME, MDNS_ENABLED and TALLYRIG_OPEN_BROWSER.
// Throws SettingsError naming the value when PORT is set but not a whole decimal number.
Settings read_settings(const EnvLookup& env);

// A whole decimal number, optionally signed, optionally surrounded by white space; none otherwise.
std::optional<long long> parse_whole_number(const std::string& text);

// On/off setting: off exactly for "0", "false", "no" and the empty text.
bool is_on(const std::string& value);

// True when a TCP socket with SO_REUSEADDR can be bound to host:port right now.
bool _can_bind(const std::string& host, long long port);

// The web service's port: PORT when set (no test), else 80 when bindable, else 5050.
long long _pick_port(const Settings& settings,
                     const std::function<bool(long long)>& can_bind);

// The host's LAN address as dotted IPv4 text, or none. Looks afresh at every call.
std::optional<std::string> detect_lan_ip();

// "http://" + host, with ":" + port unless the port is 80.
std::string _url(const std::string& host, long long port);

}  // namespace tallyrig
