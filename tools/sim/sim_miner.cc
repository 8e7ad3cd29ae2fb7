/*
 * Simulates one miner's HTTP API and telemetry from a Profile and a firmware generation. handle()
 * routes each request: /__sim/ paths expose test state, and /api/ paths first pass through the
 * profile's Fault, then serve the info JSON, PATCH /api/system, restart, OPTIONS or a 404. Any
 * other path gets a page, a 405 or a redirect. Telemetry advances lazily: advance(now) moves the
 * temperatures toward equilibrium and draws Poisson share counts for the elapsed simulated
 * seconds, and it runs before info, patch and restart so each works on current state. PATCH bodies
 * are validated against a per-firmware key table before any setting changes, except on v2.10,
 * which applies keys one by one without range checks.
 */
#include "sim/sim_miner.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "common/json.h"
#include "sim/cjson_writer.h"

namespace tallyrig::sim {
namespace {

// Electrical and thermal model of the board. Core power grows with f × V²; the ASIC and the
// regulator warm by power × a thermal resistance that the fan lowers.
constexpr double kCorePowerPerMhzV2 = 6.0 / (525.0 * 1.15 * 1.15);  // 6 W at 525 MHz, 1150 mV
constexpr double kPowerOffset = 5.0;      // W the firmware adds to Vout × Iout on this board
// After 30 simulated seconds a temperature has covered 1 − e⁻¹, about 63 %, of its gap to
// equilibrium.
constexpr double kThermalLag = 30.0;      // s, time constant of the temperatures
// After a boot, hashrate and actualFrequency ramp linearly from 50 MHz to the set frequency over
// this many simulated seconds.
constexpr double kRampSeconds = 10.0;     // s, the PLL ramp after a boot
// workReceived counts one job per 30 s of uptime: 3600 s gives 120.
constexpr double kSecondsPerJob = 30.0;   // the pool's job interval
// The hashes expected per share of difficulty 1, used to turn hashrate into a share rate.
constexpr double kTwoPow32 = 4294967296.0;

// The square of the unused fan fraction: 25 % duty gives 0.75² = 0.5625, and 100 % gives 0.
double idle_share(double duty) {
  const double idle = 1.0 - std::clamp(duty, 0.0, 100.0) / 100.0;
  return idle * idle;
}
// Runs from 8 °C/W with the fan stopped down to 2 at full duty. At 25 %: 2 + 6 × 0.5625 = 5.375,
// so 6 W puts the ASIC 32.25 °C over a 25 °C ambient, about 57 °C.
double asic_resistance(double duty) { return 2.0 + 6.0 * idle_share(duty); }  // °C/W
// At 25 %: 1.5 + 3 × 0.5625 = 3.1875, so 6 W puts the VR about 19.1 °C over ambient, about 44 °C.
double vr_resistance(double duty) { return 1.5 + 3.0 * idle_share(duty); }    // °C/W

// Rounds to the nearest multiple of step: quantize(5103.4, 1.25) gives 5103.75.
double quantize(double value, double step) { return std::round(value / step) * step; }

// Depends on the enumerators being declared oldest first.
bool at_least(Firmware fw, Firmware since) { return static_cast<int>(fw) >= static_cast<int>(since); }

bool iequals(std::string_view a, std::string_view b) {
  // Compares in ASCII case only; the unsigned char cast keeps std::tolower defined for bytes above
  // 127.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of `name` in a JSON object; case-insensitive lookups take the first match.
const Json* member(const Json& object, std::string_view name, bool ignore_case) {
  // A pools item that is not an object has no "id", so valid_pools rejects it.
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Returns the first match in the object's iteration order, so with two keys differing only in
    // case, only one is ever seen.
    if (ignore_case ? iequals(it.key(), name) : it.key() == name) return &it.value();
  }
  return nullptr;
}

// A whole number as the firmware reads one: the fractional part dropped; true/false as 1/0.
long long whole(const Json& v) {
  // Numbers are truncated toward zero: 2.9 gives 2 and −2.9 gives −2. Callers check for a number
  // or a boolean first.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  const double d = std::trunc(v.get<double>());
  // The clamp keeps the double just inside the long long range, so the cast stays defined for huge
  // inputs.
  return static_cast<long long>(std::clamp(d, -9.2e18, 9.2e18));
}

HttpResponse text_reply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  // CORS is on by default; the HTTP 500 fault turns it off again.
  r.cors = true;
  return r;
}

// ---- PATCH keys of v2.11 and later: every key is checked before any is saved. ----

enum class Kind { kString, kWhole, kFloat, kFlag, kPools };
using Apply = void (*)(MinerSettings&, const Json&);

// lo and hi bound a string's length or a number's value. kFlag uses them for numeric flags, and
// kPools ignores them. apply is null in kPoolItemKeys, which only validates.
struct KeySpec {
  std::string_view name;
  Kind kind;
  double lo;  // range of a number, or length of a text
  double hi;
  Apply apply;
};

// One instantiation per field lets the key tables store plain function pointers.
template <std::string MinerSettings::*M>
void set_text(MinerSettings& s, const Json& v) { s.*M = v.get<std::string>(); }
template <int MinerSettings::*M>
void set_int(MinerSettings& s, const Json& v) { s.*M = static_cast<int>(whole(v)); }

template <bool kFallback>
PoolSlot& slot(MinerSettings& s) { return kFallback ? s.fallback() : s.primary(); }
template <bool F, std::string PoolSlot::*M>
void set_pool_text(MinerSettings& s, const Json& v) { slot<F>(s).*M = v.get<std::string>(); }
template <bool F, int PoolSlot::*M>
void set_pool_int(MinerSettings& s, const Json& v) { slot<F>(s).*M = static_cast<int>(whole(v)); }
template <bool F, bool PoolSlot::*M>
void set_pool_flag(MinerSettings& s, const Json& v) { slot<F>(s).*M = whole(v) != 0; }

// Strips a trailing ".local" only when something comes before it: "rig.local" becomes "rig", while
// ".local" is kept as it is.
void set_hostname(MinerSettings& s, const Json& v) {
  std::string name = v.get<std::string>();
  constexpr std::string_view kLocal = ".local";
  if (name.size() > kLocal.size() && name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  s.hostname = name;
}
void set_frequency(MinerSettings& s, const Json& v) { s.frequency = as_float32(v.get<double>()); }
void set_pools(MinerSettings& s, const Json& v);

// After the length check, display must equal one of these exactly, including case.
constexpr std::string_view kDisplays[] = {"NONE", "SSD1306 (128x32)", "SSD1309 (128x64)",
                                          "SH1107 (64x128)", "SH1107 (128x128)"};

std::vector<KeySpec> common_keys() {
  // kWhole and kFlag ranges are checked on the truncated value and kFloat on the raw value:
  // frequency 0.5 fails the lower bound 1, and coreVoltage 1.9 passes as 1. Booleans pass any
  // kFlag key.
  return {
      {"ssid", Kind::kString, 1, 32, &set_text<&MinerSettings::ssid>},
      {"wifiPass", Kind::kString, 0, 63, &set_text<&MinerSettings::wifi_pass>},
      {"hostname", Kind::kString, 1, 32, &set_hostname},
      {"frequency", Kind::kFloat, 1, 65535, &set_frequency},
      {"coreVoltage", Kind::kWhole, 1, 65535, &set_int<&MinerSettings::core_voltage>},
      {"overclockEnabled", Kind::kFlag, 0, 1, &set_int<&MinerSettings::overclock_enabled>},
      {"display", Kind::kString, 1, 32, &set_text<&MinerSettings::display>},
      {"rotation", Kind::kWhole, 0, 270, &set_int<&MinerSettings::rotation>},
      {"invertscreen", Kind::kFlag, 0, 1, &set_int<&MinerSettings::invertscreen>},
      {"displayOffset", Kind::kWhole, 0, 255, &set_int<&MinerSettings::display_offset>},
      {"displayTimeout", Kind::kWhole, -1, 65535, &set_int<&MinerSettings::display_timeout>},
      {"autofanspeed", Kind::kFlag, 0, 1, &set_int<&MinerSettings::autofanspeed>},
      {"manualFanSpeed", Kind::kWhole, 0, 100, &set_int<&MinerSettings::manual_fan_speed>},
      {"minFanSpeed", Kind::kWhole, 0, 99, &set_int<&MinerSettings::min_fan_speed>},
      {"temptarget", Kind::kWhole, 35, 66, &set_int<&MinerSettings::temptarget>},
      {"overheat_mode", Kind::kFlag, 0, 0, &set_int<&MinerSettings::overheat_mode>},
      {"statsFrequency", Kind::kWhole, 0, 65535, &set_int<&MinerSettings::stats_frequency>},
  };
}

// Positions in n map in this order: URL, port, user, password, difficulty, extranonce, TLS, cert,
// decode-coinbase, then the three v2 keys, which are added only when v2_keys is set.
template <bool F>
void add_flat_pool_keys(std::vector<KeySpec>& t, const std::string_view (&n)[12], bool v2_keys) {
  t.push_back({n[0], Kind::kString, 0, 128, &set_pool_text<F, &PoolSlot::url>});
  t.push_back({n[1], Kind::kWhole, 0, 65535, &set_pool_int<F, &PoolSlot::port>});
  t.push_back({n[2], Kind::kString, 0, 128, &set_pool_text<F, &PoolSlot::user>});
  t.push_back({n[3], Kind::kString, 0, 64, &set_pool_text<F, &PoolSlot::password>});
  t.push_back({n[4], Kind::kWhole, 0, 65535, &set_pool_int<F, &PoolSlot::suggested_difficulty>});
  t.push_back({n[5], Kind::kFlag, 0, 1, &set_pool_flag<F, &PoolSlot::extranonce_subscribe>});
  t.push_back({n[6], Kind::kWhole, 0, 3, &set_pool_int<F, &PoolSlot::tls>});
  t.push_back({n[7], Kind::kString, 0, 8192, &set_pool_text<F, &PoolSlot::cert>});
  t.push_back({n[8], Kind::kFlag, 0, 1, &set_pool_flag<F, &PoolSlot::decode_coinbase>});
  if (!v2_keys) return;
  // Length exactly 3, after which valid_value also requires SV1 or SV2.
  t.push_back({n[9], Kind::kString, 3, 3, &set_pool_text<F, &PoolSlot::protocol>});
  t.push_back({n[10], Kind::kString, 1, 16, &set_pool_text<F, &PoolSlot::v2_channel_type>});
  t.push_back({n[11], Kind::kString, 0, 128, &set_pool_text<F, &PoolSlot::v2_authority_pubkey>});
}

// The order must match the positions add_flat_pool_keys reads.
constexpr std::string_view kPrimaryFlat[12] = {
    "stratumURL", "stratumPort", "stratumUser", "stratumPassword", "stratumSuggestedDifficulty",
    "stratumExtranonceSubscribe", "stratumTLS", "stratumCert", "stratumDecodeCoinbase",
    "stratumProtocol", "stratumV2ChannelType", "stratumV2AuthorityPubkey"};
constexpr std::string_view kFallbackFlat[12] = {
    "fallbackStratumURL", "fallbackStratumPort", "fallbackStratumUser", "fallbackStratumPassword",
    "fallbackStratumSuggestedDifficulty", "fallbackStratumExtranonceSubscribe",
    "fallbackStratumTLS", "fallbackStratumCert", "fallbackStratumDecodeCoinbase",
    "fallbackStratumProtocol", "fallbackStratumV2ChannelType", "fallbackStratumV2AuthorityPubkey"};

// Both tables are built once, on first use. Every firmware but v2.15 gets the flat-key table;
// v2.15 instead takes the pools array and pool indexes. v2.10 never reaches here, because
// patch_v210 handles it.
const std::vector<KeySpec>& key_table(Firmware fw) {
  static const std::vector<KeySpec> v214 = [] {
    auto t = common_keys();
    add_flat_pool_keys<false>(t, kPrimaryFlat, true);
    add_flat_pool_keys<true>(t, kFallbackFlat, true);
    return t;
  }();
  static const std::vector<KeySpec> v215 = [] {
    auto t = common_keys();
    t.push_back({"useCustomWWW", Kind::kFlag, 0, 1, &set_int<&MinerSettings::use_custom_www>});
    t.push_back({"primaryPoolIndex", Kind::kWhole, 0, 7, &set_int<&MinerSettings::primary_pool_index>});
    t.push_back({"secondaryPoolIndex", Kind::kWhole, 0, 7,
                 &set_int<&MinerSettings::secondary_pool_index>});
    t.push_back({"useFallbackStratum", Kind::kFlag, 0, 1,
                 &set_int<&MinerSettings::use_fallback_stratum>});
    t.push_back({"pools", Kind::kPools, 0, 0, &set_pools});
    return t;
  }();
  return fw == Firmware::kV2_15 ? v215 : v214;
}

// Non-numbers fail. With truncate, 7.9 passes the range 0..7 as 7.
bool number_in(const Json& v, double lo, double hi, bool truncate) {
  if (!v.is_number()) return false;
  const double d = truncate ? std::trunc(v.get<double>()) : v.get<double>();
  return d >= lo && d <= hi;
}

bool valid_value(const KeySpec& shape, const Json& v);

// The members of one `pools` item and their rules.
const KeySpec kPoolItemKeys[] = {
    {"stratumProtocol", Kind::kString, 3, 3, nullptr},
    {"stratumURL", Kind::kString, 1, 128, nullptr},
    {"stratumPort", Kind::kWhole, 1, 65535, nullptr},
    {"stratumUser", Kind::kString, 1, 128, nullptr},
    {"stratumPassword", Kind::kString, 0, 64, nullptr},
    {"stratumSuggestedDifficulty", Kind::kWhole, 0, 4294967295.0, nullptr},
    {"stratumExtranonceSubscribe", Kind::kFlag, 0, 1, nullptr},
    {"stratumTLS", Kind::kWhole, 0, 2, nullptr},
    {"stratumCert", Kind::kString, 0, 8192, nullptr},
    {"stratumDecodeCoinbase", Kind::kFlag, 0, 1, nullptr},
    {"stratumV2ChannelType", Kind::kString, 1, 16, nullptr},
    {"stratumV2AuthorityPubkey", Kind::kString, 0, 128, nullptr},
    {"stratumV2RequireAuth", Kind::kFlag, 0, 1, nullptr},
};

// Each item must be an object with an id in 0..7 after truncation and with URL, port and user
// present. Other keys are optional but checked when present. An empty array passes and changes
// nothing.
bool valid_pools(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& item : v) {
    const Json* id = member(item, "id", true);
    if (!id || !number_in(*id, 0, 7, true)) return false;
    for (const KeySpec& shape : kPoolItemKeys) {
      const Json* value = member(item, shape.name, true);
      const bool required = shape.name == "stratumURL" || shape.name == "stratumPort" ||
                            shape.name == "stratumUser";
      if (!value) {
        if (required) return false;
        continue;
      }
      if (!valid_value(shape, *value)) return false;
    }
  }
  return true;
}

bool valid_value(const KeySpec& shape, const Json& v) {
  switch (shape.kind) {
    case Kind::kString: {
      if (!v.is_string()) return false;
      // Length is counted in bytes, so each byte of a multibyte UTF-8 character counts against the
      // limit.
      const auto len = static_cast<double>(v.get_ref<const std::string&>().size());
      if (len < shape.lo || len > shape.hi) return false;
      const std::string& s = v.get_ref<const std::string&>();
      if (shape.name == "display") {
        return std::find(std::begin(kDisplays), std::end(kDisplays), s) != std::end(kDisplays);
      }
      // The suffix match covers the flat primary and fallback keys as well as the pool item keys.
      if (shape.name.ends_with("Protocol")) return s == "SV1" || s == "SV2";
      if (shape.name.ends_with("ChannelType")) return s == "standard" || s == "extended";
      return true;
    }
    case Kind::kWhole:
      if (!number_in(v, shape.lo, shape.hi, true)) return false;
      // Only right angles survive, after truncation: 90.7 passes as 90, and 45 fails although it
      // is inside 0..270.
      if (shape.name == "rotation") {
        const long long r = whole(v);
        return r == 0 || r == 90 || r == 180 || r == 270;
      }
      return true;
    case Kind::kFloat:
      return number_in(v, shape.lo, shape.hi, false);
    case Kind::kFlag:
      // Numeric flags truncate, so 1.5 passes and is stored as 1.
      return v.is_boolean() || number_in(v, shape.lo, shape.hi, true);
    case Kind::kPools:
      return valid_pools(v);
  }
  return false;
}

// Runs only after valid_pools accepted the array, so every id exists and lies in 0..7. Keys an
// item leaves out keep the slot's earlier values. Two items with the same id both write to that
// slot, and the later one wins for the keys it sets.
void set_pools(MinerSettings& s, const Json& v) {
  for (const Json& item : v) {
    PoolSlot& p = s.pools[static_cast<std::size_t>(whole(*member(item, "id", true)))];
    p.configured = true;
    auto text = [&](std::string_view key, std::string& field) {
      if (const Json* x = member(item, key, true)) field = x->get<std::string>();
    };
    auto number = [&](std::string_view key, int& field) {
      if (const Json* x = member(item, key, true)) field = static_cast<int>(whole(*x));
    };
    auto flag = [&](std::string_view key, bool& field) {
      if (const Json* x = member(item, key, true)) field = whole(*x) != 0;
    };
    text("stratumProtocol", p.protocol);
    text("stratumURL", p.url);
    number("stratumPort", p.port);
    text("stratumUser", p.user);
    // "*****" is the mask info_body reports. Sending it back keeps the stored password, so a
    // client can PATCH back what it read.
    if (const Json* x = member(item, "stratumPassword", true); x && *x != "*****") {
      p.password = x->get<std::string>();
    }
    number("stratumSuggestedDifficulty", p.suggested_difficulty);
    flag("stratumExtranonceSubscribe", p.extranonce_subscribe);
    number("stratumTLS", p.tls);
    text("stratumCert", p.cert);
    flag("stratumDecodeCoinbase", p.decode_coinbase);
    text("stratumV2ChannelType", p.v2_channel_type);
    text("stratumV2AuthorityPubkey", p.v2_authority_pubkey);
    flag("stratumV2RequireAuth", p.v2_require_auth);
  }
}

// Unlike info_body, this keeps the real password, for /__sim/state.
Json pool_json(const PoolSlot& p, int id) {
  return Json{{"id", id},
              {"stratumProtocol", p.protocol},
              {"stratumURL", p.url},
              {"stratumPort", p.port},
              {"stratumUser", p.user},
              {"stratumPassword", p.password},
              {"stratumSuggestedDifficulty", p.suggested_difficulty},
              {"stratumExtranonceSubscribe", p.extranonce_subscribe},
              {"stratumTLS", p.tls},
              {"stratumCert", p.cert},
              {"stratumDecodeCoinbase", p.decode_coinbase},
              {"stratumV2ChannelType", p.v2_channel_type},
              {"stratumV2AuthorityPubkey", p.v2_authority_pubkey},
              {"stratumV2RequireAuth", p.v2_require_auth}};
}

}  // namespace

double expected_hashrate(double frequency_mhz) {
  // Dividing by 1000 gives the same unit callers treat as GH/s, since they multiply by 1e9 to get
  // hashes per second.
  return frequency_mhz * kSmallCoreCount * kAsicCount / 1000.0;
}

SimMiner::SimMiner(const Profile& profile, Firmware firmware, int index, std::uint64_t seed,
                   double now)
    : profile_(profile), firmware_(firmware), index_(index), rng_(seed) {
  char name[32];
  // Numbered from 1 with four digits: index 0 ends in 0001 and index 41 in 0042.
  std::snprintf(name, sizeof name, "bitaxe-sim-%04d", index + 1);
  settings_.hostname = name;
  // Profiles with a manual duty turn off automatic fan control: hot-asic runs at 10 %.
  if (profile_.manual_fan >= 0) {
    settings_.autofanspeed = 0;
    settings_.manual_fan_speed = profile_.manual_fan;
  }
  // The suffix makes each miner's pool user differ by index.
  const std::string worker = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa.sim" + std::to_string(index + 1);
  PoolSlot& primary = settings_.pools[0];
  primary.configured = true;
  primary.url = "public-pool.io";
  primary.port = 21496;
  primary.user = worker;
  primary.password = "x";
  PoolSlot& fallback = settings_.pools[1];
  fallback.configured = true;
  fallback.url = "solo.ckpool.org";
  fallback.port = 3333;
  fallback.user = worker;
  fallback.password = "x";
  fallback.decode_coinbase = false;

  // The miner has been running for a while when the simulation starts.
  const double uptime = std::floor(uniform(3600.0, 3 * 86400.0));
  boot_time_ = now - uptime;
  // The lifetime uptime from before this boot, used by totalUptimeSeconds.
  lifetime_base_ = std::floor(uniform(2e5, 5e6));
  // Starting at equilibrium avoids a warm-up transient in the first readings.
  temp_asic_ = asic_equilibrium();
  temp_vr_ = vr_equilibrium();
  // Assumes the present rate held for the whole lifetime; uptime is at least 3600 s, so the 10 s
  // ramp is over.
  total_hashes_ = (lifetime_base_ + uptime) * hashrate_centre(now) * 1e9;
  // add_shares evaluates the rate at last_update_ + seconds, so this places that point at now.
  // Resetting to now afterwards means the first advance counts only time after construction.
  last_update_ = boot_time_;
  add_shares(uptime);
  last_update_ = now;
  // The lifetime best starts at no less than the session best, and between 0.5e9 and 3e9 at
  // random.
  best_ever_ = std::max(best_session_, std::floor(uniform(0.5, 3.0) * 1e9));
}

// ---- telemetry model ----

double SimMiner::core_power() const {
  // Stock 525 MHz at 1150 mV gives 6 W; 600 MHz at 1200 mV gives 6 × (600/525) × (1.2/1.15)²,
  // about 7.47 W.
  const double v = settings_.core_voltage / 1000.0;
  return kCorePowerPerMhzV2 * settings_.frequency * v * v;
}

double SimMiner::fan_duty() const {
  if (!settings_.autofanspeed) return std::clamp(settings_.manual_fan_speed, 0, 100);
  // The fan controller holds the ASIC at its target: the duty whose resistance gives it.
  const double p = core_power();
  // Solves ambient + p × (2 + 6 × idle²) = temptarget for idle². A result of 0 or less, where the
  // target cannot be reached even at full fan, gives 100 %; 1 or more gives 0. Example: target 60,
  // ambient 25, 6 W gives need (35/6 − 2)/6 ≈ 0.639 and a duty of about 20 %. Zero power counts as
  // need 1.
  const double need = p > 0 ? ((settings_.temptarget - profile_.ambient) / p - 2.0) / 6.0 : 1.0;
  double duty = need <= 0 ? 100.0 : need >= 1 ? 0.0 : 100.0 * (1.0 - std::sqrt(need));
  // The minimum fan speed floors the result: with min 25, the 20 % above becomes 25 %.
  return std::clamp(duty, static_cast<double>(settings_.min_fan_speed), 100.0);
}

double SimMiner::asic_equilibrium() const {
  return profile_.ambient + core_power() * asic_resistance(fan_duty());
}

double SimMiner::vr_equilibrium() const {
  // vr_heat scales only the rise: hot-vr's 3.13 turns 19.1 °C into about 59.9 °C, so the VR sits
  // near 85 °C.
  return profile_.ambient + core_power() * vr_resistance(fan_duty()) * profile_.vr_heat;
}

double SimMiner::hashrate_centre(double now) const {
  // Five seconds after boot at 525 MHz the chip runs 50 + 475 × 0.5 = 287.5 MHz. Settings of 50
  // MHz or less are not ramped.
  const double ramp = std::clamp((now - boot_time_) / kRampSeconds, 0.0, 1.0);
  const double f = settings_.frequency;
  const double actual = f > 50 ? 50 + (f - 50) * ramp : f;
  return expected_hashrate(actual) * profile_.hash_factor;
}

std::uint64_t SimMiner::poisson(double mean) {
  // std::poisson_distribution requires a positive mean, so zero and negative means return 0
  // without drawing.
  if (mean <= 0) return 0;
  return static_cast<std::uint64_t>(std::poisson_distribution<long long>(mean)(rng_));
}

void SimMiner::add_shares(double seconds) {
  // A suggested difficulty of 0 is raised to 1, which keeps the rate finite.
  const double difficulty = std::max(1, settings_.primary().suggested_difficulty);
  // Uses the hashrate at the end of the interval. 500 GH/s at difficulty 1000 gives 5e11 / (1000 ×
  // 2³²) ≈ 0.116 shares per second.
  const double rate = hashrate_centre(last_update_ + seconds) * 1e9 / (difficulty * kTwoPow32);
  // Accepted and rejected counts are independent Poisson draws whose means split the expected
  // shares by reject_rate.
  const std::uint64_t good = poisson(rate * seconds * (1.0 - profile_.reject_rate));
  const std::uint64_t bad = poisson(rate * seconds * profile_.reject_rate);
  accepted_ += good;
  rejected_ += bad;
  // Unstable chips send shares that miss the target; healthy ones mostly lose stale jobs.
  const double stale_share = profile_.reject_rate > 0.01 ? 0.15 : 0.8;
  // Rounded per call: 3 rejects at 0.8 give 2.4, which becomes 2 stale. It can never exceed the
  // rejects of that call.
  rejected_stale_ += static_cast<std::uint64_t>(std::llround(static_cast<double>(bad) * stale_share));
  // The mean is seconds × error_pct × 0.05: 60 s at 0.35 gives 1.05 errors.
  hw_errors_ += poisson(seconds * profile_.error_pct * 0.05);
  if (const std::uint64_t n = good + bad; n > 0) {
    // The best of n share difficulties, each Pareto-distributed above the pool difficulty.
    const double u = uniform(1e-12, 1.0);
    // For n shares, P(best ≤ x) = (1 − d/x)ⁿ, so best = d / (1 − u^(1/n)); −expm1(log u / n)
    // computes 1 − u^(1/n) accurately for large n. With n = 1 and u = 0.5 this gives 2d.
    const double best = std::floor(difficulty / -std::expm1(std::log(u) / static_cast<double>(n)));
    best_session_ = std::max(best_session_, best);
    best_ever_ = std::max(best_ever_, best_session_);
  }
}

void SimMiner::advance(double now) {
  const double dt = now - last_update_;
  // Calls at the same or an earlier time change nothing, so last_update_ never moves backwards.
  if (dt <= 0) return;
  // An exact exponential step: two 15 s steps give the same temperatures as one 30 s step while
  // the equilibrium is unchanged.
  const double pull = -std::expm1(-dt / kThermalLag);
  temp_asic_ += (asic_equilibrium() - temp_asic_) * pull;
  temp_vr_ += (vr_equilibrium() - temp_vr_) * pull;
  add_shares(dt);
  // The whole interval is credited at the rate at now.
  total_hashes_ += hashrate_centre(now) * 1e9 * dt;
  last_update_ = now;
}

// ---- the API ----

Outcome SimMiner::handle(const HttpRequest& req, double now) {
  Outcome out;
  // These routes are not counted in requests_ and skip the profile's fault, so tests can read the
  // state of a faulty miner too.
  if (req.path.starts_with("/__sim/")) {
    if (req.method == "GET" && req.path == "/__sim/state") {
      out.response = HttpResponse{200, "application/json", state_body(), false, false, ""};
    } else {
      out.response = HttpResponse{404, "application/json", "{\"error\":\"unknown route\"}",
                                  false, false, ""};
    }
    return out;
  }
  ++requests_;
  const bool api = req.path.starts_with("/api/");
  const bool is_patch = req.method == "PATCH" && req.path == "/api/system";
  // Every PATCH /api/system body is recorded, including ones a fault answers or validation later
  // rejects.
  if (is_patch) patches_.push_back({req.content_type, req.body});

  if (api) {
    // Faults touch only /api/ paths; the page and redirect routes still answer normally.
    switch (profile_.fault) {
      case Fault::kNone: break;
      case Fault::kSilent:
        out.disposition = Disposition::kHang;
        return out;
      case Fault::kFlaky:
        // info_polls_ counts only GET /api/system/info, so the 3rd, 6th and later multiples of
        // three are dropped whatever other requests come in between.
        if (req.method == "GET" && req.path == "/api/system/info" && ++info_polls_ % 3 == 0) {
          out.disposition = Disposition::kDrop;
          return out;
        }
        break;
      case Fault::kHttp500:
        out.response = text_reply(500, "Server has encountered an unexpected error");
        out.response.cors = false;
        return out;
      case Fault::kNotJson:
        out.response = HttpResponse{
            200, "text/html",
            "<!DOCTYPE html><html><head><title>Router</title></head>"
            "<body><h1>Welcome</h1><p>This is not a miner.</p></body></html>",
            false, false, ""};
        return out;
    }
    if (req.method == "GET" && req.path == "/api/system/info") {
      out.response = json_reply(200, info_body(now));
    } else if (is_patch) {
      // Elapsed time is accounted for under the old settings before new frequency or voltage take
      // effect.
      advance(now);
      out.response = patch_system(req.body);
    } else if (req.method == "POST" && req.path == "/api/system/restart") {
      out.response = restart(now);
      // The connection closes after the reply, and restarted makes the server drop this miner's
      // other idle connections.
      out.disposition = Disposition::kReplyThenClose;
      out.restarted = true;
    } else if (req.method == "OPTIONS" &&
               (at_least(firmware_, Firmware::kV2_14) || req.path == "/api/system" ||
                req.path == "/api/system/restart")) {
      out.response = text_reply(200, "");
    } else {
      out.response = unknown_route();
    }
    return out;
  }
  if (req.method != "GET") {
    out.response = HttpResponse{405, "text/html", "Request method for this URI is not handled by server",
                                false, false, ""};
    // Any method other than GET outside /api gets 405 and the connection is closed.
    out.disposition = Disposition::kReplyThenClose;
  } else if (req.path == "/" || req.path == "/index.html") {
    out.response = HttpResponse{
        200, "text/html",
        "<!doctype html><html><head><title>AxeOS</title></head><body><app-root></app-root></body></html>",
        false, false, ""};
  } else {
    // Any other GET path redirects to "/".
    out.response = HttpResponse{302, "text/html", "Redirect to the captive portal", false, false, "/"};
  }
  return out;
}

HttpResponse SimMiner::json_reply(int status, std::string body) const {
  HttpResponse r = text_reply(status, std::move(body));
  r.content_type = "application/json";
  return r;
}

HttpResponse SimMiner::unknown_route() const {
  // The writer gets true only for firmware before v2.14, as info_body does with its writer.
  CJsonWriter w(!at_least(firmware_, Firmware::kV2_14));
  w.begin_object();
  w.str("error", "unknown route");
  w.end_object();
  return json_reply(404, w.take());
}

HttpResponse SimMiner::restart_reply() const {
  constexpr std::string_view kText = "System will restart shortly.";
  // v2.10 answers in plain text; later firmware wraps the same text in a JSON message.
  if (firmware_ == Firmware::kV2_10) return text_reply(200, std::string(kText));
  CJsonWriter w(false);
  w.begin_object();
  w.str("message", kText);
  w.end_object();
  return json_reply(200, w.take());
}

HttpResponse SimMiner::restart(double now) {
  advance(now);
  ++restarts_;
  // Adding the finished boot's uptime keeps totalUptimeSeconds growing across restarts. best_ever_
  // and total_hashes_ are kept, while the per-session counters below reset.
  lifetime_base_ += now - boot_time_;
  boot_time_ = now;
  accepted_ = rejected_ = rejected_stale_ = hw_errors_ = 0;
  best_session_ = 0;
  reset_reason_ = "Software reset via esp_restart";
  return restart_reply();
}

HttpResponse SimMiner::patch_system(std::string_view body) {
  // The size is checked before any parse, and a body of exactly kMaxPatchBody is refused as well.
  if (body.size() >= kMaxPatchBody) return text_reply(500, "content too long");
  return firmware_ == Firmware::kV2_10 ? patch_v210(body) : patch_checked(body);
}

HttpResponse SimMiner::patch_checked(std::string_view body) {
  const Json doc = Json::parse(body, nullptr, false);
  // Valid JSON that is not an object matches no keys, so it changes nothing and still gets 200.
  if (doc.is_discarded()) return text_reply(400, "Invalid JSON");
  std::vector<std::pair<const KeySpec*, const Json*>> found;
  // Every present key is validated before any is applied, so one bad value returns 400 and leaves
  // all settings as they were. Keys not in the table are ignored.
  for (const KeySpec& shape : key_table(firmware_)) {
    const Json* value = member(doc, shape.name, true);
    if (!value) continue;
    if (!valid_value(shape, *value)) return text_reply(400, "Wrong API input");
    found.emplace_back(&shape, value);
  }
  const std::string old_hostname = settings_.hostname;
  // Values are applied in table order, not body order.
  for (const auto& [shape, value] : found) shape->apply(settings_, *value);
  HttpResponse ok = text_reply(200, "");
  ok.chunked = true;
  if (firmware_ == Firmware::kV2_15 && settings_.hostname != old_hostname) {
    CJsonWriter w(false);
    w.begin_object();
    w.str("status", "success");
    w.key("redirect").begin_object();
    w.str("url", "http://" + settings_.hostname + ".local");
    w.num("delay", 2000);
    w.str("message", "Hostname updated. Redirecting to new address...");
    w.end_object();
    w.end_object();
    ok.body = w.take();
  }
  return ok;
}

// Looks keys up with exact case and no range checks. Text keys ignore values that are not strings.
HttpResponse SimMiner::patch_v210(std::string_view body) {
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return text_reply(400, "Invalid JSON");
  MinerSettings& s = settings_;
  auto text = [&](std::string_view key, std::string& field) {
    if (const Json* v = member(doc, key, false); v && v->is_string()) field = v->get<std::string>();
  };
  // Number keys take the value's whole part; anything but a number counts as 0.
  auto number = [&](std::string_view key, auto& field) {
    const Json* v = member(doc, key, false);
    if (!v) return;
    // A string value such as "abc" counts as 0.
    const long long n = v->is_number() ? whole(*v) : 0;
    // Fields may be int or bool: 2.7 stores 2, and any nonzero value stores true.
    field = static_cast<std::remove_reference_t<decltype(field)>>(n);
  };
  text("ssid", s.ssid);
  text("wifiPass", s.wifi_pass);
  text("hostname", s.hostname);
  text("stratumURL", s.primary().url);
  text("stratumUser", s.primary().user);
  text("stratumPassword", s.primary().password);
  text("fallbackStratumURL", s.fallback().url);
  text("fallbackStratumUser", s.fallback().user);
  text("fallbackStratumPassword", s.fallback().password);
  text("display", s.display);
  number("stratumPort", s.primary().port);
  number("fallbackStratumPort", s.fallback().port);
  number("stratumSuggestedDifficulty", s.primary().suggested_difficulty);
  number("fallbackStratumSuggestedDifficulty", s.fallback().suggested_difficulty);
  number("stratumExtranonceSubscribe", s.primary().extranonce_subscribe);
  number("fallbackStratumExtranonceSubscribe", s.fallback().extranonce_subscribe);
  number("overclockEnabled", s.overclock_enabled);
  number("rotation", s.rotation);
  number("invertscreen", s.invertscreen);
  number("displayTimeout", s.display_timeout);
  number("autofanspeed", s.autofanspeed);
  // v2.10 takes the manual fan duty from "fanspeed", not "manualFanSpeed".
  number("fanspeed", s.manual_fan_speed);
  number("minFanSpeed", s.min_fan_speed);
  number("temptarget", s.temptarget);
  number("overheat_mode", s.overheat_mode);
  number("statsFrequency", s.stats_frequency);
  // Frequency and core voltage are written only when above 0.
  int frequency = 0;
  int voltage = 0;
  number("frequency", frequency);
  number("coreVoltage", voltage);
  // 0, negative or non-number values leave frequency and voltage as they were: {"frequency":"x"}
  // changes nothing.
  if (frequency > 0) s.frequency = frequency;
  if (voltage > 0) s.core_voltage = voltage;
  HttpResponse ok = text_reply(200, "");
  ok.chunked = true;
  return ok;
}

std::string SimMiner::info_body(double now) {
  // Temperatures and counters are brought up to now before they are reported.
  advance(now);
  const Firmware fw = firmware_;
  const bool v214 = at_least(fw, Firmware::kV2_14);
  const bool v215 = fw == Firmware::kV2_15;
  // Floats print rounded to 7 decimals from v2.12 on; before that with their float32 noise.
  auto fl = [&](double v) { return v214 ? round7(v) : as_float32(v); };
  const MinerSettings& s = settings_;
  const PoolSlot& primary = s.primary();
  const PoolSlot& fallback = s.fallback();

  // Uptime is floored to whole seconds.
  const double uptime = std::floor(now - boot_time_);
  const double ramp = std::clamp((now - boot_time_) / kRampSeconds, 0.0, 1.0);
  const double centre = hashrate_centre(now);
  // The result is clamped so noise never reports a negative hashrate.
  const double hash_now = std::max(0.0, centre * (1 + gauss(0.02)));
  // The measured core voltage sits about 8 mV under the setting: 1150 reads near 1142.
  const double core_mv = std::round(s.core_voltage - 8 + gauss(2));
  // Current is power over voltage in mA, with 1 % noise, in steps of 62.5: 6 W / 1.142 V ≈ 5254
  // mA, reported as 5250.
  const double core_ma = quantize(core_power() / (core_mv / 1000.0) * 1000.0 * (1 + gauss(0.01)), 62.5);
  // Power adds the fixed offset to V × I: 1.142 × 5.25 + 5 ≈ 11.0 W.
  const double power = core_mv / 1000.0 * core_ma / 1000.0 + kPowerOffset;
  const double duty = fan_duty();
  // The fan controller jitters around its output unless it sits on the minimum.
  const double duty_now =
      s.autofanspeed && duty > s.min_fan_speed ? std::clamp(duty + gauss(0.4), 0.0, 100.0) : duty;
  const double error_pct = std::max(0.0, profile_.error_pct * (1 + gauss(0.1)));
  // The cap keeps rejected_ − stale below from wrapping around as an unsigned value.
  const std::uint64_t stale = std::min(rejected_stale_, rejected_);

  CJsonWriter w(!v214);
  w.begin_object();
  w.num("power", fl(power));
  // Input voltage near 5100 mV, in 1.25 mV steps.
  w.num("voltage", fl(quantize(5100 + gauss(15), 1.25)));
  w.num("current", fl(core_ma));
  w.num("temp", fl(quantize(temp_asic_ + gauss(0.3), 0.125)));
  w.num("temp2", -1);
  w.num("vrTemp", fl(std::round(temp_vr_ + gauss(0.5))));
  w.num("coreVoltageActual", core_mv);
  // Follows the same ramp as hashrate_centre.
  if (v214) w.num("actualFrequency", fl(50 + (s.frequency - 50) * ramp));
  w.num("expectedHashrate", fl(expected_hashrate(s.frequency)));
  w.num("fanspeed", as_float32(duty_now));
  // RPM is linear in duty: 25 % gives about 2650.
  w.num("fanrpm", std::round(1200 + 58 * duty_now + gauss(20)));
  if (v214) {
    w.num("fan2rpm", 0);
  }
  w.num("hashRate", fl(hash_now));
  if (v214) {
    w.num("hashRate_1m", fl(centre * (1 + gauss(0.008))));
    w.num("hashRate_10m", fl(centre * (1 + gauss(0.003))));
    w.num("hashRate_1h", fl(centre * (1 + gauss(0.0015))));
    w.num("errorPercentage", fl(error_pct));
  }
  w.num("sharesAccepted", static_cast<double>(accepted_));
  w.num("sharesRejected", static_cast<double>(rejected_));
  if (v215) w.num("sharesPending", 0);
  if (v214) {
    w.num("bestDiff", best_ever_);
    w.num("bestSessionDiff", best_session_);
  } else {
    // Before v2.14, the best difficulties are sent as strings from suffix_string_v210 rather than
    // as numbers.
    w.str("bestDiff", suffix_string_v210(static_cast<std::uint64_t>(best_ever_)));
    w.str("bestSessionDiff", suffix_string_v210(static_cast<std::uint64_t>(best_session_)));
  }
  // Floored at 1, as in add_shares.
  w.num("poolDifficulty", std::max(1, primary.suggested_difficulty));
  w.num("responseTime", fl(std::max(5.0, 55 + gauss(8))));
  if (v214) {
    w.num("responseShareBatch", 0);
    w.num("processTime", fl(std::max(0.5, 2.1 + gauss(0.3))));
  }
  if (v215) w.num("workReceived", std::floor(uptime / kSecondsPerJob));
  if (v214) {
    w.num("blockFound", 0);
    w.flag("showNewBlock", false);
    w.num("blockHeight", 961842);
    w.str("scriptsig", "..X.-.'E.public-pool.io");
    w.num("networkDifficulty", 148127486219803.0);
    w.num("coinbaseValueTotalSatoshis", 313871236);
    w.num("coinbaseValueUserSatoshis", primary.decode_coinbase ? 313871236 : 0);
  }
  w.num("freeHeap", 8100000 + std::floor(uniform(0, 40000)));
  if (v214) {
    w.num("freeHeapInternal", 118000 + std::floor(uniform(0, 4000)));
    w.num("freeHeapSpiram", 7980000 + std::floor(uniform(0, 30000)));
  }
  if (v215) {
    w.num("minFreeHeap", 7911640);
    w.num("maxAllocHeap", 65536);
  }
  w.num("uptimeSeconds", uptime);
  if (v215) {
    w.num("totalUptimeSeconds", std::floor(lifetime_base_ + uptime));
    w.num("totalHashes", std::floor(total_hashes_));
    // 0 when no hashes have been counted, which avoids log2(0).
    w.num("totalLog2Work", total_hashes_ > 0 ? std::log2(total_hashes_) : 0);
  }
  if (v214) {
    w.num("cpuUsage", fl(std::clamp(25 + gauss(3), 1.0, 100.0)));
    w.flag("miningPaused", false);
  }
  w.num("overheat_mode", s.overheat_mode);
  w.str("wifiStatus", "Connected!");
  w.num("wifiRSSI", std::round(-58 + gauss(2)));
  w.str("version", firmware_version(fw));
  w.str("axeOSVersion", v215 ? std::string_view("Unified") : firmware_version(fw));
  w.str("idfVersion", v215 ? "v6.0.2" : v214 ? "v5.4.1" : "v5.3.1");
  w.str("boardVersion", "207");
  w.num("maxPower", 25);
  w.num("nominalVoltage", 5);
  w.num("smallCoreCount", kSmallCoreCount);
  w.str("ASICModel", "BM1366");
  w.num("isPSRAMAvailable", 1);
  if (v214) w.str("resetReason", reset_reason_);
  w.str("runningPartition", "ota_0");
  char mac[24];
  // The last two bytes come from the index: index 300 gives 01:2C.
  std::snprintf(mac, sizeof mac, "02:54:52:00:%02X:%02X", (index_ >> 8) & 0xFF, index_ & 0xFF);
  w.str("macAddr", mac);
  w.str("hostname", s.hostname);
  w.str("ssid", s.ssid);
  if (v214) {
    w.str("ipv4", "127.0.0.1");
    char ipv6[48];
    // The last group is the index in hex (300 gives 12c), and %% prints a literal %.
    std::snprintf(ipv6, sizeof ipv6, "fe80::54:52ff:fe00:%x%%2", index_ & 0xFFFF);
    w.str("ipv6", ipv6);
  }
  w.num("apEnabled", 0);
  if (v214) {
    std::string info = "IPv4";
    // Only TLS 1 and 2 add a label; any other value reports plain "IPv4".
    if (primary.tls == 1) info += " (TLS)";
    if (primary.tls == 2) info += " (TLS Cert)";
    w.str("poolConnectionInfo", info);
  }
  w.num("isUsingFallbackStratum", s.use_fallback_stratum);
  if (v215) {
    w.num("primaryPoolIndex", s.primary_pool_index);
    w.num("secondaryPoolIndex", s.secondary_pool_index);
    w.num("useFallbackStratum", s.use_fallback_stratum);
    // Lists only configured slots, with their ids; passwords show as "*****", which set_pools
    // knows to skip.
    w.key("pools").begin_array();
    for (std::size_t id = 0; id < s.pools.size(); ++id) {
      const PoolSlot& p = s.pools[id];
      if (!p.configured) continue;
      w.begin_object();
      w.num("id", static_cast<double>(id));
      w.str("stratumProtocol", p.protocol);
      w.str("stratumURL", p.url);
      w.num("stratumPort", p.port);
      w.str("stratumUser", p.user);
      w.str("stratumPassword", "*****");
      w.num("stratumSuggestedDifficulty", p.suggested_difficulty);
      w.flag("stratumExtranonceSubscribe", p.extranonce_subscribe);
      w.num("stratumTLS", p.tls);
      w.str("stratumCert", p.cert);
      w.flag("stratumDecodeCoinbase", p.decode_coinbase);
      w.str("stratumV2ChannelType", p.v2_channel_type);
      w.str("stratumV2AuthorityPubkey", p.v2_authority_pubkey);
      w.flag("stratumV2RequireAuth", p.v2_require_auth);
      w.end_object();
    }
    w.end_array();
  }
  // The flat keys appear in every version. Before v2.14 the extranonce flag goes out as the number
  // 0 or 1, not a boolean.
  auto pool_fields = [&](const PoolSlot& p, bool is_fallback) {
    const std::string_view pre = is_fallback ? "fallbackStratum" : "stratum";
    auto k = [&](std::string_view name) { return std::string(pre) + std::string(name); };
    w.str(k("URL"), p.url);
    w.num(k("Port"), p.port);
    w.str(k("User"), p.user);
    w.num(k("SuggestedDifficulty"), p.suggested_difficulty);
    if (v214) {
      w.flag(k("ExtranonceSubscribe"), p.extranonce_subscribe);
      w.num(k("TLS"), p.tls);
      w.str(k("Cert"), p.cert);
      w.flag(k("DecodeCoinbase"), p.decode_coinbase);
      w.str(k("Protocol"), p.protocol);
      w.str(k("V2AuthorityPubkey"), p.v2_authority_pubkey);
      w.str(k("V2ChannelType"), p.v2_channel_type);
    } else {
      w.num(k("ExtranonceSubscribe"), p.extranonce_subscribe ? 1 : 0);
    }
  };
  pool_fields(primary, false);
  pool_fields(fallback, true);
  if (v215) w.num("useCustomWWW", s.use_custom_www);
  w.num("overclockEnabled", s.overclock_enabled);
  w.str("display", s.display);
  w.num("rotation", s.rotation);
  w.num("invertscreen", s.invertscreen);
  w.num("displayTimeout", s.display_timeout);
  w.num("autofanspeed", s.autofanspeed);
  if (v214) w.num("manualFanSpeed", s.manual_fan_speed);
  w.num("minFanSpeed", s.min_fan_speed);
  w.num("temptarget", s.temptarget);
  w.num("coreVoltage", s.core_voltage);
  // Before v2.14 the frequency is truncated: 525.5 reports 525.
  w.num("frequency", v214 ? fl(s.frequency) : std::trunc(s.frequency));
  w.num("statsFrequency", s.stats_frequency);
  if (v214) {
    w.num("statsLimit", 720);
    w.key("hashrateMonitor").begin_object();
    w.key("asics").begin_array();
    w.begin_object();
    w.num("total", as_float32(hash_now));
    w.num("errorCount", static_cast<double>(hw_errors_));
    w.key("domains").begin_array();
    // Each of the four domains is a quarter of hash_now with its own noise, so their sum differs
    // slightly from total.
    for (int d = 0; d < 4; ++d) w.number(as_float32(hash_now / 4 * (1 + gauss(0.01))));
    w.end_array();
    w.end_object();
    w.end_array();
    w.end_object();
  }
  if (v215) {
    w.key("partitions").begin_array();
    const char* labels[] = {"factory", "ota_0", "ota_1"};
    // Entry 1 is ota_0, the current partition, matching runningPartition; entry 2 has null
    // details.
    for (int i = 0; i < 3; ++i) {
      w.begin_object();
      w.str("label", labels[i]);
      w.flag("isCurrent", i == 1);
      w.flag("isFactory", i == 0);
      if (i == 2) {
        w.key("version").null();
        w.key("compileDate").null();
        w.key("compileTime").null();
        w.key("usagePercent").null();
      } else {
        w.str("version", i == 0 ? "v2.14.2" : "v2.15.0");
        w.str("compileDate", i == 0 ? "Jul  8 2026" : "Aug 20 2026");
        w.str("compileTime", i == 0 ? "20:48:55" : "22:27:41");
        w.num("usagePercent", i == 0 ? 59 : 61);
      }
      w.end_object();
    }
    w.end_array();
  }
  w.key("sharesRejectedReasons").begin_array();
  // Stale rejects are reported as "Job not found" and the rest as "Above target". Zero counts are
  // left out, so a freshly restarted miner sends an empty array.
  const std::pair<const char*, std::uint64_t> reasons[] = {{"Job not found", stale},
                                                           {"Above target", rejected_ - stale}};
  for (const auto& [message, count] : reasons) {
    if (count == 0) continue;
    w.begin_object();
    w.str("message", message);
    w.num("count", static_cast<double>(count));
    w.end_object();
  }
  w.end_array();
  if (v214) {
    w.key("blockSignals").begin_array();
    w.end_array();
    w.key("coinbaseOutputs").begin_array();
    // The outputs appear only when the primary slot decodes the coinbase, matching
    // coinbaseValueUserSatoshis above.
    if (primary.decode_coinbase) {
      w.begin_object();
      w.num("value", 313871236);
      w.str("address", "bc1qnp980s5fpp8l94p5cvttmtdqy8rvrq74qly2yrfmzkdsntqzlc5qkc4rkq");
      w.end_object();
      w.begin_object();
      w.num("value", 0);
      w.str("address", "OP_RETURN: .!..7.Q..k...%.3w.....Z.a...<.....p.");
      w.end_object();
    }
    w.end_array();
  }
  if (v215) {
    // Adds the ".local" suffix that set_hostname strips from PATCHed names.
    w.str("fullHostname", s.hostname + ".local");
    w.str("mdnsHostname", s.hostname);
  }
  w.end_object();
  return w.take();
}

// Test-facing dump: unmasked settings, every recorded PATCH body in arrival order, and the
// request, restart and connection counters.
std::string SimMiner::state_body() const {
  const MinerSettings& s = settings_;
  const double f = s.frequency;
  // A whole frequency prints as an integer: 525.0 becomes 525, while 525.5 stays a float.
  Json settings{{"frequency", f == std::trunc(f) ? Json(static_cast<long long>(f)) : Json(f)},
                {"coreVoltage", s.core_voltage},
                {"autofanspeed", s.autofanspeed},
                {"manualFanSpeed", s.manual_fan_speed},
                {"minFanSpeed", s.min_fan_speed},
                {"temptarget", s.temptarget},
                {"hostname", s.hostname},
                {"ssid", s.ssid},
                {"overclockEnabled", s.overclock_enabled},
                {"display", s.display},
                {"rotation", s.rotation},
                {"invertscreen", s.invertscreen},
                {"displayTimeout", s.display_timeout},
                {"overheat_mode", s.overheat_mode},
                {"statsFrequency", s.stats_frequency},
                {"useCustomWWW", s.use_custom_www},
                {"primaryPoolIndex", s.primary_pool_index},
                {"secondaryPoolIndex", s.secondary_pool_index},
                {"useFallbackStratum", s.use_fallback_stratum}};
  for (const bool fb : {false, true}) {
    const PoolSlot& p = fb ? s.fallback() : s.primary();
    const std::string pre = fb ? "fallbackStratum" : "stratum";
    settings[pre + "URL"] = p.url;
    settings[pre + "Port"] = p.port;
    settings[pre + "User"] = p.user;
    settings[pre + "Password"] = p.password;
    settings[pre + "TLS"] = p.tls;
    settings[pre + "SuggestedDifficulty"] = p.suggested_difficulty;
  }
  Json pools = Json::array();
  for (std::size_t id = 0; id < s.pools.size(); ++id) {
    if (s.pools[id].configured) pools.push_back(pool_json(s.pools[id], static_cast<int>(id)));
  }
  settings["pools"] = std::move(pools);
  Json patches = Json::array();
  for (const Patch& p : patches_) patches.push_back({{"contentType", p.content_type}, {"body", p.body}});
  const Json state{{"profile", std::string(profile_.name)},
                   {"firmware", std::string(firmware_name(firmware_))},
                   {"settings", std::move(settings)},
                   {"patches", std::move(patches)},
                   {"restarts", restarts_},
                   {"connectionsAccepted", connections_accepted_},
                   {"requests", requests_}};
  // Compact output; the replace handler substitutes invalid UTF-8 in recorded bodies instead of
  // throwing.
  return state.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tallyrig::sim
