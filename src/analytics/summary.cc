#include "analytics/summary.h"

#include <algorithm>
#include <cmath>

#include "analytics/json_number.h"
#include "analytics/recommendations.h"
#include "common/json_writer.h"
#include "common/numfmt.h"

namespace tallyrig {
namespace {

constexpr std::size_t kChartPoints = 180;
constexpr std::size_t kSummaryEvents = 10;
// Places the chart keeps: hashrate and temperatures to tenths, power to hundredths.
constexpr int kReadingDecimals = 1;
constexpr int kPowerDecimals = 2;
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

ChartValue chart_value(Number n, int decimals) {
  if (n.is_integer()) return {true, n.int_value(), 0};
  return {false, 0, round_to(n.value(), decimals)};
}

Json chart_value_json(const ChartValue& v) { return v.is_integer ? Json(v.integer) : Json(v.real); }

void append_chart_value(std::string& out, const ChartValue& v, int decimals) {
  if (v.is_integer) {
    append_integer(out, v.integer);
  } else {
    append_rounded_float(out, v.real, decimals);
  }
}

ChartPoint chart_point(const HistoryPoint& p, Number hash_rate) {
  return {p.t, chart_value(hash_rate, kReadingDecimals),
          chart_value(Number::from_point(p, HistoryPoint::kTemp, kZero), kReadingDecimals),
          chart_value(Number::from_point(p, HistoryPoint::kVrTemp, kZero), kReadingDecimals),
          chart_value(Number::from_point(p, HistoryPoint::kPower, kZero), kPowerDecimals)};
}

// The rolling averages of the hashrate and the chart points, in one pass over the newest
// points. Each window's sum adds the same points in the same order as rolling_avg(), so the
// averages are the same to the bit.
void read_history(const Ring<HistoryPoint>& hist,
                  std::array<WindowAverage, ROLLING_WINDOWS.size()>& avgs,
                  std::vector<ChartPoint>& chart) {
  std::array<std::size_t, ROLLING_WINDOWS.size()> first{};  // each window's first index
  std::array<double, ROLLING_WINDOWS.size()> sums{};
  std::size_t start = hist.size();
  for (std::size_t w = 0; w < ROLLING_WINDOWS.size(); ++w) {
    first[w] = hist.size() - std::min(ROLLING_WINDOWS[w].size, hist.size());
    start = std::min(start, first[w]);
  }
  const std::size_t chart_first = hist.size() - std::min(kChartPoints, hist.size());
  start = std::min(start, chart_first);
  chart.reserve(hist.size() - chart_first);
  for (std::size_t i = start; i < hist.size(); ++i) {
    const HistoryPoint& p = hist[i];
    const Number hash_rate = Number::from_point(p, HistoryPoint::kHashRate, kZero);
    for (std::size_t w = 0; w < ROLLING_WINDOWS.size(); ++w) {
      if (i >= first[w]) sums[w] += hash_rate.value();
    }
    if (i >= chart_first) chart.push_back(chart_point(p, hash_rate));
  }
  for (std::size_t w = 0; w < ROLLING_WINDOWS.size(); ++w) {
    const std::size_t n = hist.size() - first[w];
    avgs[w] = {ROLLING_WINDOWS[w].name, n == 0 ? 0 : sums[w] / static_cast<double>(n)};
  }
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

SummaryParts device_summary_parts(const DeviceState& s, const Clock& clock) {
  SummaryParts parts;
  Json& out = parts.head;
  out["ip"] = s.ip;
  out["label"] = s.label;
  out["online"] = s.online;
  out["lastError"] = s.last_error;

  if (!s.has_latest()) {
    parts.tail["events"] = events_json(s.events, s.events.size());
    parts.tail["recommendations"] = Json::array();
    parts.tail["severity"] = s.online ? Json(nullptr) : Json("crit");
    return parts;
  }
  const Json& latest = *s.latest;
  const Ring<HistoryPoint>& hist = s.history;

  std::array<WindowAverage, ROLLING_WINDOWS.size()> avgs;
  read_history(hist, avgs, parts.history);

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
  parts.tail["events"] = events_json(s.events, kSummaryEvents);
  return parts;
}

Json device_summary(const DeviceState& s, const Clock& clock) {
  SummaryParts parts = device_summary_parts(s, clock);
  Json out = std::move(parts.head);
  Json history = Json::array();
  history.get_ref<Json::array_t&>().reserve(parts.history.size());
  for (const ChartPoint& p : parts.history) {
    Json point(Json::value_t::object);
    Members& members = point.get_ref<Json::object_t&>();
    members.reserve(5);
    members.emplace_back("t", p.t);
    members.emplace_back("h", chart_value_json(p.h));
    members.emplace_back("asic", chart_value_json(p.asic));
    members.emplace_back("vr", chart_value_json(p.vr));
    members.emplace_back("p", chart_value_json(p.p));
    history.push_back(std::move(point));
  }
  out["history"] = std::move(history);
  for (auto& [key, value] : parts.tail.get_ref<Json::object_t&>()) out[key] = std::move(value);
  return out;
}

void append_summary(std::string& out, const SummaryParts& parts) {
  out += '{';
  append_members(out, parts.head);
  if (!parts.head.empty()) out += ',';
  out += "\"history\":[";
  bool first = true;
  for (const ChartPoint& p : parts.history) {
    out += first ? "{\"t\":" : ",{\"t\":";
    first = false;
    append_float(out, p.t);
    out += ",\"h\":";
    append_chart_value(out, p.h, kReadingDecimals);
    out += ",\"asic\":";
    append_chart_value(out, p.asic, kReadingDecimals);
    out += ",\"vr\":";
    append_chart_value(out, p.vr, kReadingDecimals);
    out += ",\"p\":";
    append_chart_value(out, p.p, kPowerDecimals);
    out += '}';
  }
  out += ']';
  if (!parts.tail.empty()) out += ',';
  append_members(out, parts.tail);
  out += '}';
}

}  // namespace tallyrig
