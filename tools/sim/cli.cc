/*
 * Turns the program's arguments into Options. The loop only records what it sees, keeping count,
 * profile, miner list and firmware aside, so a later occurrence of an option replaces an earlier
 * one. After the loop the option combinations are checked and the miner list is built, each entry
 * pointing at the Profile that find_profile() returned. Every problem is reported by throwing
 * std::invalid_argument whose text is the message meant for the user.
 */
#include "sim/cli.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace tallyrig::sim {

const char* const kUsage =
    "usage: tallyrig-sim --count N [--profile NAME] [--firmware VERSION] [options]\n"
    "       tallyrig-sim --miners PROFILE[@VERSION][*COUNT],... [options]\n"
    "Serves simulated miners, one port each, until SIGINT or SIGTERM.\n"
    "  --count N          N miners of one profile (default profile: healthy)\n"
    "  --profile NAME     healthy, hot-vr, hot-asic, unstable, underperforming, flaky, silent,\n"
    "                     http500, notjson\n"
    "  --firmware V       v2.10, v2.14 or v2.15 (default v2.15); with --miners, the default for\n"
    "                     items without @VERSION\n"
    "  --miners LIST      one miner per item, in order; *COUNT repeats an item\n"
    "  --base-port P      ports P, P+1, ...; 0 (default): free ports chosen by the kernel\n"
    "  --host ADDR        address to listen on (default 127.0.0.1)\n"
    "  --threads K        worker threads (default min(4, hardware threads))\n"
    "  --seed S           repeatable telemetry noise\n"
    "  --speed X          simulated time runs X times faster (default 1)\n"
    "Prints `miner <index> <host>:<port> <profile> <firmware>` per miner, then `ready`.\n";

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Accepts only text that std::from_chars consumes to the end, so '12x', an empty value, a leading
// '+' or spaces all fail; a minus sign passes for signed types and is left to the caller's range
// checks.
template <typename T>
T parse_number(std::string_view option, std::string_view text) {
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    fail(std::string(option) + ": not a number: '" + std::string(text) + "'");
  }
  return value;
}

const Profile& profile_named(std::string_view name) {
  const Profile* p = find_profile(name);
  if (!p) fail("unknown profile '" + std::string(name) + "'");
  return *p;
}

Firmware firmware_named(std::string_view name) {
  const auto fw = parse_firmware(name);
  if (!fw) fail("unknown firmware '" + std::string(name) + "' (v2.10, v2.14 or v2.15)");
  return *fw;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  std::optional<int> count;
  std::optional<std::string> profile;
  std::optional<std::string> miners;
  Firmware firmware = Firmware::kV2_15;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help wins as soon as it is reached and skips the checks after the loop, though an error in
    // an earlier argument has already been thrown.
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      return o;
    }
    // A value comes either after '=' in the same argument or as the next argument, which is then
    // consumed; '--count=' gives an empty value that parse_number rejects.
    std::string value;
    const std::size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    if (!name.starts_with("--")) fail("unexpected argument '" + std::string(arg) + "'");
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) fail(std::string(name) + " needs a value");
      value = args[++i];
    }
    if (name == "--count") {
      count = parse_number<int>(name, value);
      if (*count < 1) fail("--count must be at least 1");
    } else if (name == "--profile") {
      profile = value;
    } else if (name == "--firmware") {
      // Only the last --firmware counts, and because it is used after the loop it also sets the
      // default for --miners items wherever it stands on the line.
      firmware = firmware_named(value);
    } else if (name == "--miners") {
      miners = value;
    } else if (name == "--base-port") {
      o.base_port = parse_number<int>(name, value);
      if (o.base_port < 0 || o.base_port > 65535) fail("--base-port must be 0 to 65535");
    } else if (name == "--host") {
      o.host = value;
    } else if (name == "--threads") {
      o.threads = parse_number<int>(name, value);
      if (o.threads < 1) fail("--threads must be at least 1");
    } else if (name == "--seed") {
      o.seed = parse_number<std::uint64_t>(name, value);
    } else if (name == "--speed") {
      // strtod must use the whole text; !(speed > 0) also turns away NaN, and speeds above 1e6 get
      // the same message.
      char* end = nullptr;
      o.speed = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(o.speed > 0) || o.speed > 1e6) {
        fail("--speed must be a number above 0");
      }
    } else {
      fail("unknown option '" + std::string(name) + "'");
    }
  }
  if (count && miners) fail("use either --count or --miners, not both");
  if (miners && profile) fail("--profile goes with --count; give profiles in --miners instead");
  if (count) {
    // Without --profile every miner is healthy; all miners from --count share one firmware.
    const Profile& p = profile_named(profile.value_or("healthy"));
    o.miners.assign(static_cast<std::size_t>(*count), MinerSpec{&p, firmware});
  } else if (miners) {
    std::string_view list = *miners;
    while (true) {
      const std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      int repeat = 1;
      if (const std::size_t star = item.find('*'); star != std::string_view::npos) {
        repeat = parse_number<int>("--miners", item.substr(star + 1));
        if (repeat < 1) fail("--miners: a count must be at least 1");
        item = item.substr(0, star);
      }
      Firmware fw = firmware;
      if (const std::size_t at = item.find('@'); at != std::string_view::npos) {
        fw = firmware_named(item.substr(at + 1));
        item = item.substr(0, at);
      }
      const Profile& p = profile_named(item);
      o.miners.insert(o.miners.end(), static_cast<std::size_t>(repeat), MinerSpec{&p, fw});
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
  } else {
    fail("give --count N or --miners LIST");
  }
  // The last port, base_port + n - 1, must stay within 65535; 65535 with 2 miners would need
  // 65536.
  if (o.base_port > 0 && o.base_port + static_cast<long>(o.miners.size()) - 1 > 65535) {
    fail("--base-port leaves too few ports for " + std::to_string(o.miners.size()) + " miners");
  }
  return o;
}

}  // namespace tallyrig::sim
