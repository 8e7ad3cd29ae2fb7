#include "analytics/summary.h"

#include <algorithm>
#include <cmath>

#include "analytics/json_number.h"
#include "analytics/recommendations.h"
#include "common/numfmt.h"

namespace tallyrig {
namespace {

constexpr std::size_t kChartPoints = 180;
constexpr std::size_t kSummaryEvents = 10;
// Expected hashrate per MHz of clock when the miner does not report its own expectation.
constexpr double kGhsPerMhz = 2.28;

constexpr Number kZero = Number::integer(0);

using Field = HistoryPoint::Field;

// The members of a JSON object as a plain list: objects built here with keys known to be
// distinct append them without the by-key search of operator[] (and with the room reserved).
using Members = Json::object_t::Container;

const Json* field(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// The miner's value as received, or `fallback` when the key is missing.
Json unchanged(const Json& record, const char* key, Json fallback) {
  const Json* v = field(record, key);
  return v != nullptr ? *v : fallback;
}

Json events_json(const std::deque<DeviceEvent>& events, std::size_t limit) {
  Json list = Json::array();
  const std::size_t n = std::min(limit, events.size());
  list.get_ref<Json::array_t&>().reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Json e(Json::value_t::object);
    Members& members = e.get_ref<Json::object_t&>();
    members.reserve(2);
    members.emplace_back("t", events[i].t);
    members.emplace_back("msg", events[i].msg);
    list.push_back(std::move(e));
  }
  return list;
}

Json chart_history(const Ring<HistoryPoint>& hist) {
  Json list = Json::array();
  const std::size_t n = std::min(kChartPoints, hist.size());
  list.get_ref<Json::array_t&>().reserve(n);
  for (std::size_t i = hist.size() - n; i < hist.size(); ++i) {
    const HistoryPoint& p = hist[i];
    Json point(Json::value_t::object);
    Members& members = point.get_ref<Json::object_t&>();
    members.reserve(5);
    members.emplace_back("t", p.t);
    members.emplace_back("h", rounded(Number::from_point(p, HistoryPoint::kHashRate, kZero), 1));
    members.emplace_back("asic", rounded(Number::from_point(p, HistoryPoint::kTemp, kZero), 1));
    members.emplace_back("vr", rounded(Number::from_point(p, HistoryPoint::kVrTemp, kZero), 1));
    members.emplace_back("p", rounded(Number::from_point(p, HistoryPoint::kPower, kZero), 2));
    list.push_back(std::move(point));
  }
  return list;
}

// The miner's own expectation when it reports one (0 while it is paused: nothing is expected),
// else the clock frequency times a fixed rate per MHz; 0 without a positive frequency.
Number expected_hashrate(const Json& latest) {
  if (const Json* reported = field(latest, "expectedHashrate");
      reported != nullptr && reported->is_number()) {
    const Number n = *Number::from_json(*reported);
    return n.value() > 0 ? n : kZero;
  }
  const double freq = record_number(latest, "frequency", kZero).value();
  return freq > 0 ? Number::real(freq * kGhsPerMhz) : kZero;
}

}  // namespace

double rolling_avg(const Ring<HistoryPoint>& history, std::size_t window_size,
                   HistoryPoint::Field key) {
  const std::size_t n = std::min(window_size, history.size());
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = history.size() - n; i < history.size(); ++i) {
    sum += Number::from_point(history[i], key, kZero).value();
  }
  return sum / static_cast<double>(n);
}

Json device_summary(const DeviceState& s, const Clock& clock) {
  Json out = Json::object();
  out["ip"] = s.ip;
  out["label"] = s.label;
  out["online"] = s.online;
  out["lastError"] = s.last_error;

  if (!s.has_latest()) {
    out["history"] = Json::array();
    out["events"] = events_json(s.events, s.events.size());
    out["recommendations"] = Json::array();
    out["severity"] = s.online ? Json(nullptr) : Json("crit");
    return out;
  }
  const Json& latest = *s.latest;
  const Ring<HistoryPoint>& hist = s.history;

  std::array<WindowAverage, ROLLING_WINDOWS.size()> avgs;
  for (std::size_t i = 0; i < ROLLING_WINDOWS.size(); ++i) {
    avgs[i] = {ROLLING_WINDOWS[i].name, rolling_avg(hist, ROLLING_WINDOWS[i].size)};
  }

  // Session figures count from the baseline to the newest history point.
  Number shares_delta = kZero;
  Number hw_delta = kZero;
  if (!s.session_shares_start.is_null() && !hist.empty()) {
    const HistoryPoint& newest = hist.back();
    shares_delta = Number::from_point(newest, HistoryPoint::kSharesAccepted, kZero) -
                   Number::from_json_or(s.session_shares_start, kZero);
    hw_delta = Number::from_point(newest, HistoryPoint::kSharesRejected, kZero) -
               Number::from_json_or(s.session_hwerrors_start, kZero);
  }
  const double counted = (shares_delta + hw_delta).value();
  const Number hw_rate_pct = counted > 0 ? Number::real(hw_delta.value() / counted * 100) : kZero;

  const double ghs = record_number(latest, "hashRate", kZero).value();
  const double power = record_number(latest, "power", kZero).value();
  const Number j_per_th = ghs > 0 ? Number::real(power / (ghs / 1000)) : kZero;
  const Number expected_ghs = expected_hashrate(latest);
  const Number pct_of_expected =
      expected_ghs.value() > 0 ? Number::real(ghs / expected_ghs.value() * 100) : kZero;

  const double session_secs = std::max(clock.now() - s.session_start, 1.0);
  const Number shares_per_min =
      session_secs >= 60 ? Number::real(shares_delta.value() / (session_secs / 60)) : kZero;

  const std::vector<Recommendation> recs =
      compute_recommendations(s, hist, avgs, hw_rate_pct.value(), shares_delta.value(),
                              j_per_th.value(), ghs, expected_ghs.value(), clock);
  const std::optional<std::string> severity = _max_severity(recs);

  out["model"] = unchanged(latest, "ASICModel", "unknown");
  out["version"] = unchanged(latest, "version", "");
  out["hostname"] = unchanged(latest, "hostname", "");

  Json metrics = Json::object();
  metrics["hashRate"] = rounded(record_number(latest, "hashRate", kZero), 1);
  metrics["temp"] = rounded(record_number(latest, "temp", kZero), 1);
  metrics["vrTemp"] = rounded(record_number(latest, "vrTemp", kZero), 1);
  metrics["power"] = rounded(record_number(latest, "power", kZero), 2);
  metrics["voltage"] = unchanged(latest, "voltage", 0);
  metrics["coreVoltage"] = unchanged(latest, "coreVoltage", 0);
  metrics["frequency"] = unchanged(latest, "frequency", 0);
  metrics["fanSpeed"] = whole_number(field(latest, "fanrpm"));
  metrics["fanPercent"] = rounded_whole(record_number(latest, "fanspeed", kZero));
  metrics["autofanspeed"] = whole_number(field(latest, "autofanspeed"));
  metrics["sharesAccepted"] = unchanged(latest, "sharesAccepted", 0);
  metrics["sharesRejected"] = unchanged(latest, "sharesRejected", 0);
  metrics["bestDiff"] = unchanged(latest, "bestDiff", "0");
  metrics["bestSessionDiff"] = unchanged(latest, "bestSessionDiff", "0");
  metrics["poolDifficulty"] = unchanged(latest, "poolDifficulty", 0);
  metrics["uptime"] = unchanged(latest, "uptimeSeconds", 0);
  metrics["stratumUrl"] = unchanged(latest, "stratumURL", "");
  out["metrics"] = std::move(metrics);

  Json shares = Json::object();
  shares["sessionAccepted"] = shares_delta.value() < 0 ? Json(0) : shares_delta.to_json();
  shares["sessionRejected"] = hw_delta.value() < 0 ? Json(0) : hw_delta.to_json();
  shares["lifetimeAccepted"] = unchanged(latest, "sharesAccepted", 0);
  shares["lifetimeRejected"] = unchanged(latest, "sharesRejected", 0);
  shares["perMin"] = rounded(shares_per_min, 2);
  shares["sessionSecs"] = truncated(session_secs);
  out["shares"] = std::move(shares);

  Json rolling = Json::object();
  for (const auto& a : avgs) rolling[std::string(a.name)] = round_to(a.value, 1);
  out["rolling"] = std::move(rolling);

  Json efficiency = Json::object();
  efficiency["jPerTh"] = rounded(j_per_th, 2);
  efficiency["expectedGhs"] = rounded(expected_ghs, 1);
  efficiency["actualPctOfExpected"] = rounded(pct_of_expected, 1);
  out["efficiency"] = std::move(efficiency);

  Json hw = Json::object();
  hw["shares"] = shares_delta.to_json();
  hw["hwErrors"] = hw_delta.to_json();
  hw["ratePct"] = rounded(hw_rate_pct, 3);
  out["hwErrors"] = std::move(hw);

  Json stratum = Json::object();
  stratum["url"] = unchanged(latest, "stratumURL", "");
  stratum["port"] = unchanged(latest, "stratumPort", 0);
  stratum["user"] = unchanged(latest, "stratumUser", "");
  stratum["tls"] = whole_number(field(latest, "stratumTLS"));
  stratum["suggestedDifficulty"] = unchanged(latest, "stratumSuggestedDifficulty", 0);
  stratum["fallbackUrl"] = unchanged(latest, "fallbackStratumURL", "");
  stratum["fallbackPort"] = unchanged(latest, "fallbackStratumPort", 0);
  stratum["fallbackUser"] = unchanged(latest, "fallbackStratumUser", "");
  stratum["fallbackTls"] = whole_number(field(latest, "fallbackStratumTLS"));
  stratum["fallbackSuggestedDifficulty"] =
      unchanged(latest, "fallbackStratumSuggestedDifficulty", 0);
  stratum["usingFallback"] = whole_number(field(latest, "isUsingFallbackStratum"));
  stratum["connectionInfo"] = unchanged(latest, "poolConnectionInfo", "");
  out["stratum"] = std::move(stratum);

  Json rec_list = Json::array();
  for (const auto& r : recs) rec_list.push_back(r.to_json());
  out["recommendations"] = std::move(rec_list);
  out["severity"] = severity ? Json(*severity) : Json(nullptr);
  out["history"] = chart_history(hist);
  out["events"] = events_json(s.events, kSummaryEvents);
  return out;
}

}  // namespace tallyrig
