// One simulated miner: its settings, its telemetry model and its HTTP API, as the firmware of the
// chosen generation answers it. The server hands every parsed request to handle() together with
// the simulated time in seconds; nothing here reads a clock or touches a socket, so tests drive a
// miner with a fixed seed and times of their choosing.
// Not thread-safe: the server runs all calls for one miner on that miner's strand.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim/http_message.h"
#include "sim/profile.h"

namespace tallyrig::sim {

// The board that every simulated miner is: a single BM1366 with a TPS546 regulator.
inline constexpr int kSmallCoreCount = 894;
inline constexpr int kAsicCount = 1;
inline constexpr int kMaxOpenSockets = 20;  // per miner; least recently used closed first
inline constexpr std::size_t kMaxPatchBody = 10240;

// GH/s the firmware expects at a frequency: frequency × small cores × chips / 1000.
double expected_hashrate(double frequency_mhz);

struct PoolSlot {
  bool configured = false;
  std::string protocol = "SV1";
  std::string url;
  int port = 0;
  std::string user;
  std::string password;
  int suggested_difficulty = 1000;
  bool extranonce_subscribe = false;
  int tls = 0;
  std::string cert;
  bool decode_coinbase = true;
  std::string v2_channel_type = "extended";
  std::string v2_authority_pubkey;
  bool v2_require_auth = false;
};

struct MinerSettings {
  std::string hostname;
  std::string ssid = "SimNet";
  std::string wifi_pass = "simulated";
  double frequency = 525;
  int core_voltage = 1150;
  int overclock_enabled = 0;
  std::string display = "SSD1306 (128x32)";
  int rotation = 0;
  int invertscreen = 0;
  int display_offset = 0;
  int display_timeout = -1;
  int autofanspeed = 1;
  int manual_fan_speed = 100;
  int min_fan_speed = 25;
  int temptarget = 60;
  int overheat_mode = 0;
  int use_custom_www = 0;
  int stats_frequency = 0;
  int primary_pool_index = 0;
  int secondary_pool_index = 1;
  int use_fallback_stratum = 0;
  std::array<PoolSlot, 8> pools;

  PoolSlot& primary() { return pools[static_cast<std::size_t>(primary_pool_index)]; }
  PoolSlot& fallback() { return pools[static_cast<std::size_t>(secondary_pool_index)]; }
  const PoolSlot& primary() const { return pools[static_cast<std::size_t>(primary_pool_index)]; }
  const PoolSlot& fallback() const { return pools[static_cast<std::size_t>(secondary_pool_index)]; }
};

// What the server does with a request.
enum class Disposition {
  kReply,           // send the response, keep the connection
  kReplyThenClose,  // send the response, then close the connection
  kDrop,            // close the connection without an answer
  kHang,            // never answer on this connection again
};

struct Outcome {
  Disposition disposition = Disposition::kReply;
  HttpResponse response;
  bool restarted = false;  // the miner rebooted: its other idle connections drop too
};

// A small, fast, seedable generator (splitmix64) usable with <random> distributions.
class SplitMix64 {
 public:
  using result_type = std::uint64_t;
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

class SimMiner {
 public:
  // `now`: the simulated time (seconds) at which the simulation starts; the miner has then been
  // up for a while already.
  SimMiner(const Profile& profile, Firmware firmware, int index, std::uint64_t seed, double now);

  Outcome handle(const HttpRequest& request, double now);
  void connection_accepted() { ++connections_accepted_; }

  // The parts of the API, for tests.
  std::string info_body(double now);
  HttpResponse patch_system(std::string_view body);
  HttpResponse restart(double now);
  std::string state_body() const;

  const Profile& profile() const { return profile_; }
  Firmware firmware() const { return firmware_; }
  const MinerSettings& settings() const { return settings_; }
  std::uint64_t shares_accepted() const { return accepted_; }
  std::uint64_t shares_rejected() const { return rejected_; }
  double asic_temp() const { return temp_asic_; }
  double vr_temp() const { return temp_vr_; }
  // The fan duty (%) that the miner applies at its present settings and power.
  double fan_duty() const;
  // The centre of the reported hashrate at `now` (GH/s), before noise.
  double hashrate_centre(double now) const;

 private:
  struct Patch {
    std::string content_type;
    std::string body;
  };

  void advance(double now);
  double core_power() const;
  double asic_equilibrium() const;
  double vr_equilibrium() const;
  double gauss(double sigma) { return normal_(rng_) * sigma; }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  std::uint64_t poisson(double mean);
  void add_shares(double seconds);

  HttpResponse patch_v210(std::string_view body);
  HttpResponse patch_checked(std::string_view body);
  HttpResponse restart_reply() const;
  HttpResponse json_reply(int status, std::string body) const;
  HttpResponse unknown_route() const;

  const Profile& profile_;
  const Firmware firmware_;
  const int index_;
  SplitMix64 rng_;
  std::normal_distribution<double> normal_;
  MinerSettings settings_;

  // Telemetry state.
  double boot_time_;     // simulated time of the last boot
  double last_update_;   // simulated time the state was last advanced to
  double lifetime_base_; // seconds of uptime before the last boot
  double temp_asic_;
  double temp_vr_;
  std::uint64_t accepted_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint64_t rejected_stale_ = 0;  // the part of rejected_ that the pool called "Job not found"
  std::uint64_t hw_errors_ = 0;
  double best_session_ = 0;
  double best_ever_ = 0;
  double total_hashes_ = 0;
  std::string reset_reason_ = "Reset due to power-on event";

  // Inspection counters.
  std::vector<Patch> patches_;
  std::uint64_t restarts_ = 0;
  std::uint64_t connections_accepted_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t info_polls_ = 0;
};

}  // namespace tallyrig::sim
