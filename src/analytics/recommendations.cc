/*
 * Turns one device's latest record and summary figures into advice. compute_recommendations
 * returns nothing without a latest record, then only a warming-up notice until the session is old
 * enough and has enough samples, then runs each rule in a fixed order, passing every offered
 * setting through _clamp. The list is stable-sorted by severity_rank and cut to three;
 * _max_severity reduces such a list to one severity, and to_json gives each record its wire form.
 */
#include "analytics/recommendations.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/numfmt.h"
#include "common/tuning.h"

namespace tallyrig {
namespace {

// Evaluated at compile time from the tuning bounds; push_freq needs freq + 25 within it, so with a
// bound of 700 a reading of 675 qualifies and 676 does not.
constexpr std::int64_t kFrequencyHigh = find_bound("frequency")->high;

// Readings taken when the miner did not send them (or sent something that is not a number).
constexpr Number kDefaultFreq = Number::integer(525);
constexpr Number kDefaultVolt = Number::integer(1150);
constexpr Number kZero = Number::integer(0);

// Warm-up ends only when both age and sample count are reached; "stable" needs both of the longer
// pair; below_expected waits on age alone.
constexpr double kWarmupSecs = 180;
constexpr std::size_t kWarmupSamples = 30;
constexpr double kStableSecs = 900;
constexpr std::size_t kStableSamples = 150;
constexpr double kBelowExpectedAfterSecs = 300;

// The first average with the name wins; a missing window reads as 0, which hash_dropping treats as
// no data.
double average_named(std::span<const WindowAverage> avgs, std::string_view name) {
  for (const auto& a : avgs) {
    if (a.name == name) return a.value;
  }
  return 0;
}

RecommendationAction tune(const char* key, Number value, std::string label) {
  return RecommendationAction{"tune", std::make_pair(std::string(key), value), std::move(label)};
}

}  // namespace

// Exact, case-sensitive match: "CRIT" ranks 0 like any unknown text.
int severity_rank(std::string_view severity) {
  for (const auto& [name, rank] : _SEVERITY_RANK) {
    if (name == severity) return rank;
  }
  return 0;
}

Json Recommendation::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["severity"] = severity;
  j["title"] = title;
  j["body"] = body;
  if (action) {
    Json a = Json::object();
    a["type"] = action->type;
    if (action->params) {
      Json p = Json::object();
      p[action->params->first] = action->params->second.to_json();
      a["params"] = std::move(p);
    }
    a["label"] = action->label;
    j["action"] = std::move(a);
  }
  return j;
}

// Compared as doubles. Reaching or passing a bound returns the bound as an integer even for a
// float input (1300.0 gives 1300); strictly inside, the value keeps its kind (1299.5 stays
// 1299.5).
Number _clamp(Number val, std::string_view key) {
  if (const Bound* b = find_bound(key)) {
    if (val.value() <= static_cast<double>(b->low)) return Number::integer(b->low);
    if (val.value() >= static_cast<double>(b->high)) return Number::integer(b->high);
    return val;
  }
  throw std::out_of_range("no safe range for setting " + std::string(key));
}

std::vector<Recommendation> compute_recommendations(const DeviceState& s,
                                                    const Ring<HistoryPoint>& hist,
                                                    std::span<const WindowAverage> avgs,
                                                    double hw_rate_pct, double shares_delta,
                                                    double j_per_th, double ghs,
                                                    double expected_ghs, const Clock& clock) {
  std::vector<Recommendation> recs;
  if (!s.has_latest()) return recs;
  const Json& latest = *s.latest;

  // Negative when session_start lies ahead of the clock, which still counts as warming up.
  const double age_s = clock.now() - s.session_start;
  const std::size_t samples = hist.size();

  if (age_s < kWarmupSecs || samples < kWarmupSamples) {
    const double left = kWarmupSecs - age_s;
    // Whole seconds left, never negative: age 0.1 gives 179, age 179.5 gives 0, and too few
    // samples past 180 s also reads 0.
    const double wait = left > 0 ? std::trunc(left) : 0.0;
    recs.push_back(
        {"warming_up", "info", "Gathering baseline data",
         "Wait " + fixed(wait, 0) + "s \u2014 recommendations stabilize after ~3 min of polling.",
         std::nullopt});
    // Returned alone, so no rule, however critical, shows during warm-up.
    return recs;
  }

  const Number freq = record_number(latest, "frequency", kDefaultFreq);
  const Number volt = record_number(latest, "coreVoltage", kDefaultVolt);
  // Missing or non-numeric temperatures read as 0 and fire no heat rule; text such as "on" for
  // autofanspeed reads as off.
  const double asic = record_number(latest, "temp", kZero).value();
  const double vr = record_number(latest, "vrTemp", kZero).value();
  const bool autofan = record_number(latest, "autofanspeed", kZero).value() != 0;

  const double h5 = average_named(avgs, "5m");
  const double h15 = average_named(avgs, "15m");
  const bool stable_long = age_s >= kStableSecs && samples >= kStableSamples;
  const bool has_headroom_freq = freq.value() + 25 <= static_cast<double>(kFrequencyHigh);

  if (vr >= 65) {
    // Drop 15 mV and clamp: 1150 gives 1135, while 1010 gives 995 and then the 1000 floor.
    const Number new_v = _clamp(volt - Number::integer(15), "coreVoltage");
    recs.push_back({"vr_critical", "crit", "VR temp " + fixed(vr, 0) + "\u00b0C \u2014 danger zone",
                    "VR is the part that kills boards. Drop core voltage to " +
                        plain(new_v.to_json()) + " mV and check airflow.",
                    tune("coreVoltage", new_v, "set " + plain(new_v.to_json()) + "mV")});
  }

  // Both HW rules need at least 20 new shares, so a rate from a handful of shares is not judged;
  // the else makes them exclusive, 1% or more taking precedence.
  if (shares_delta >= 20 && hw_rate_pct >= 1.0) {
    const Number new_v = _clamp(volt - Number::integer(10), "coreVoltage");
    recs.push_back(
        {"hw_high", "crit", "HW error rate " + fixed(hw_rate_pct, 2) + "% \u2014 chip unstable",
         "Errors above 1% mean the chip is fighting the settings. Drop core voltage to " +
             plain(new_v.to_json()) + " mV.",
         tune("coreVoltage", new_v, "set " + plain(new_v.to_json()) + "mV")});
  } else if (shares_delta >= 20 && hw_rate_pct >= 0.5) {
    const Number new_v = _clamp(volt + Number::integer(10), "coreVoltage");
    recs.push_back({"hw_climbing", "warn",
                    "HW errors at " + fixed(hw_rate_pct, 2) + "% \u2014 getting unstable",
                    "You can either give it more voltage (" + plain(new_v.to_json()) +
                        " mV) for stability, or drop frequency to back off.",
                    tune("coreVoltage", new_v, "add 10mV")});
  }

  // Skipped when VR is critical, so the two heat records never appear together; the auto-fan flag
  // chooses advice alone or an action that turns auto-fan on.
  if (asic >= 65 && vr < 65) {
    std::string title = "ASIC at " + fixed(asic, 0) + "\u00b0C \u2014 hot";
    if (autofan) {
      recs.push_back(
          {"asic_hot", "warn", std::move(title),
           "Auto-fan is on but the chip is still climbing. Consider dropping voltage 5\u201310 mV "
           "or improving case airflow.",
           std::nullopt});
    } else {
      recs.push_back({"asic_hot_manual", "warn", std::move(title),
                      "Switch fan to auto, or bump fan speed up.",
                      tune("autofanspeed", Number::integer(1), "enable auto-fan")});
    }
  }

  // Both averages must be positive, which also keeps the division defined; 92 over 100 is not
  // below 0.92 and does not fire.
  if (h15 > 0 && h5 > 0 && h5 / h15 < 0.92) {
    recs.push_back(
        {"hash_dropping", "warn",
         "5m avg (" + fixed(h5, 0) + ") trailing 15m avg (" + fixed(h15, 0) + ")",
         "Hashrate destabilized recently. Reset the benchmark to re-baseline cleanly, or back off "
         "frequency 25 MHz.",
         RecommendationAction{"reset_session", std::nullopt, "reset benchmark"}});
  }

  if (stable_long && hw_rate_pct < 0.1 && vr < 60 && asic < 60 && has_headroom_freq) {
    const Number new_f = _clamp(freq + Number::integer(25), "frequency");
    recs.push_back({"push_freq", "good", "Stable for 15m+ with headroom",
                    "Errors <0.1%, temps healthy. Try " + plain(new_f.to_json()) +
                        " MHz to push for more hashrate.",
                    tune("frequency", new_f, "try " + plain(new_f.to_json()) + "MHz")});
  }

  if (age_s >= kBelowExpectedAfterSecs && expected_ghs > 0 && ghs > 0 &&
      ghs / expected_ghs < 0.85) {
    // Shown with no decimals: 468 of 1197 expected reads 39%.
    const double pct = ghs / expected_ghs * 100;
    recs.push_back(
        {"below_expected", "info", "Hashrate at " + fixed(pct, 0) + "% of expected",
         "Could be silicon lottery, or chip is throttling on errors. Check HW error rate; if 0, "
         "this is just chip variance.",
         std::nullopt});
  }

  // A j_per_th of 0 means no figure and never counts as efficient.
  if (stable_long && j_per_th != 0 && j_per_th <= 16 && hw_rate_pct < 0.1 && asic < 60 && vr < 60) {
    recs.push_back({"great_eff", "good",
                    "Excellent efficiency \u2014 " + fixed(j_per_th, 2) + " J/TH",
                    "This is a solid operating point. Pushing harder may improve hashrate but cost "
                    "efficiency.",
                    std::nullopt});
  }

  // Records of equal rank keep the order the rules ran in, so push_freq stays ahead of great_eff.
  std::stable_sort(recs.begin(), recs.end(), [](const Recommendation& a, const Recommendation& b) {
    return severity_rank(a.severity) > severity_rank(b.severity);
  });
  // Cut after sorting, so the least severe records are the ones dropped.
  if (recs.size() > 3) recs.resize(3);
  return recs;
}

std::optional<std::string> _max_severity(const std::vector<Recommendation>& recs) {
  const Recommendation* best = nullptr;
  for (const auto& r : recs) {
    if (r.id == "warming_up") continue;
    // Strictly greater keeps the first of equal ranks; an unknown severity ranks 0 yet still wins
    // when no other record is counted.
    if (best == nullptr || severity_rank(r.severity) > severity_rank(best->severity)) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return best->severity;
}

}  // namespace tallyrig
