#include "analytics/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/json_number.h"
#include "analytics/recommendations.h"
#include "common/json_writer.h"
#include "common/numfmt.h"

namespace tallyrig {
namespace {

constexpr std::size_t kChartPoints = 180;
constexpr std::size_t kChartPointBytes = 80;  // about the text of one chart point
constexpr std::size_t kSummaryEvents = 10;
// Places the chart keeps: hashrate and temperatures to tenths, power to hundredths.
constexpr int kReadingDecimals = 1;
constexpr int kPowerDecimals = 2;
// Expected hashrate per MHz of clock when the miner does not report its own expectation.
constexpr double kGhsPerMhz = 2.28;

constexpr Number kZero = Number::integer(0);

using Field = HistoryPoint::Field;

// A chart reading as the summary gives it: a reading sent as an integer kept as that integer, a
// float one rounded.
struct ChartValue {
  bool is_integer = false;
  std::int64_t integer = 0;
  double real = 0;
};

// One point of the summary's chart history: {"t", "h", "asic", "vr", "p"}.
struct ChartPoint {
  double t = 0;
  ChartValue h, asic, vr, p;
};

// A JSON object whose members are appended in order: the summary's keys are distinct by
// construction, so no member is searched for by key.
class Object {
 public:
  explicit Object(std::size_t members) : obj_(Json::value_t::object) {
    obj_.get_ref<Json::object_t&>().reserve(members);
  }
  Object& add(std::string_view key, Json value) {
    obj_.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
    return *this;
  }
  Json take() { return std::move(obj_); }

 private:
  Json obj_;
};

// The fields of the telemetry record that the summary reads.
enum RecordKey : std::uint8_t {
  kAsicModelKey,
  kVersionKey,
  kHostnameKey,
  kHashRateKey,
  kTempKey,
  kVrTempKey,
  kPowerKey,
  kVoltageKey,
  kCoreVoltageKey,
  kFrequencyKey,
  kExpectedHashrateKey,
  kFanRpmKey,
  kFanSpeedKey,
  kAutoFanSpeedKey,
  kSharesAcceptedKey,
  kSharesRejectedKey,
  kBestDiffKey,
  kBestSessionDiffKey,
  kPoolDifficultyKey,
  kUptimeSecondsKey,
  kStratumUrlKey,
  kStratumPortKey,
  kStratumUserKey,
  kStratumTlsKey,
  kStratumSuggestedDifficultyKey,
  kFallbackStratumUrlKey,
  kFallbackStratumPortKey,
  kFallbackStratumUserKey,
  kFallbackStratumTlsKey,
  kFallbackStratumSuggestedDifficultyKey,
  kUsingFallbackStratumKey,
  kPoolConnectionInfoKey,
  kRecordKeyCount,
};

constexpr std::array<std::string_view, kRecordKeyCount> kRecordKeyNames = {
    "ASICModel",
    "version",
    "hostname",
    "hashRate",
    "temp",
    "vrTemp",
    "power",
    "voltage",
    "coreVoltage",
    "frequency",
    "expectedHashrate",
    "fanrpm",
    "fanspeed",
    "autofanspeed",
    "sharesAccepted",
    "sharesRejected",
    "bestDiff",
    "bestSessionDiff",
    "poolDifficulty",
    "uptimeSeconds",
    "stratumURL",
    "stratumPort",
    "stratumUser",
    "stratumTLS",
    "stratumSuggestedDifficulty",
    "fallbackStratumURL",
    "fallbackStratumPort",
    "fallbackStratumUser",
    "fallbackStratumTLS",
    "fallbackStratumSuggestedDifficulty",
    "isUsingFallbackStratum",
    "poolConnectionInfo",
};

// The record's fields by RecordKey, found in one pass over the record (a record has some forty
// fields; searching it for each of the summary's thirty would compare keys a thousand times).
class Record {
 public:
  explicit Record(const Json& record) {
    static const std::unordered_map<std::string_view, RecordKey> index = [] {
      std::unordered_map<std::string_view, RecordKey> m;
      for (std::size_t k = 0; k < kRecordKeyNames.size(); ++k) {
        m.emplace(kRecordKeyNames[k], static_cast<RecordKey>(k));
      }
      return m;
    }();
    if (!record.is_object()) return;
    for (const auto& [key, value] : record.get_ref<const Json::object_t&>()) {
      const auto it = index.find(key);
      if (it != index.end() && fields_[it->second] == nullptr) fields_[it->second] = &value;
    }
  }

  // The field, or nullptr when the record does not have it.
  const Json* find(RecordKey k) const { return fields_[k]; }
  // The miner's value as received, or `fallback` when the field is missing.
  Json value(RecordKey k, Json fallback) const {
    return fields_[k] != nullptr ? *fields_[k] : std::move(fallback);
  }
  // The field's number; 0 when it is missing or holds no number.
  Number number(RecordKey k) const {
    return fields_[k] != nullptr ? Number::from_json_or(*fields_[k], kZero) : kZero;
  }

 private:
  std::array<const Json*, kRecordKeyCount> fields_{};
};

std::vector<DeviceEvent> newest_events(const std::deque<DeviceEvent>& events, std::size_t limit) {
  return {events.begin(),
          events.begin() + static_cast<std::ptrdiff_t>(std::min(limit, events.size()))};
}

Json events_json(const std::vector<DeviceEvent>& events) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(events.size());
  for (const DeviceEvent& event : events) {
    list.push_back(Object(2).add("t", event.t).add("msg", event.msg).take());
  }
  return list;
}

void append_events(std::string& out, const std::vector<DeviceEvent>& events) {
  out += "\"events\":[";
  bool first = true;
  for (const DeviceEvent& event : events) {
    out += first ? "{\"t\":" : ",{\"t\":";
    first = false;
    append_float(out, event.t);
    out += ",\"msg\":";
    append_json_string(out, event.msg);
    out += '}';
  }
  out += ']';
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

ChartPoint chart_point(const HistoryPoint& p) {
  return {p.t, chart_value(Number::from_point(p, HistoryPoint::kHashRate, kZero), kReadingDecimals),
          chart_value(Number::from_point(p, HistoryPoint::kTemp, kZero), kReadingDecimals),
          chart_value(Number::from_point(p, HistoryPoint::kVrTemp, kZero), kReadingDecimals),
          chart_value(Number::from_point(p, HistoryPoint::kPower, kZero), kPowerDecimals)};
}

void append_chart_point(std::string& out, const ChartPoint& p) {
  out += "{\"t\":";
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

// The hashrate of every history point as the averages read it, brought up to date in `digest`:
// points that left the history dropped, new ones read.
const std::deque<double>& hash_rates(const Ring<HistoryPoint>& hist, HistoryDigest& digest) {
  const std::uint64_t end = hist.pushed();
  const std::uint64_t oldest = end - hist.size();  // serial of hist[0]
  if (digest.numbers_end > end || digest.numbers_end < oldest) {
    digest.numbers.clear();
    digest.numbers_end = oldest;
  }
  while (digest.numbers.size() > digest.numbers_end - oldest) digest.numbers.pop_front();
  for (; digest.numbers_end < end; ++digest.numbers_end) {
    digest.numbers.push_back(
        Number::from_point(hist[digest.numbers_end - oldest], HistoryPoint::kHashRate, kZero)
            .value());
  }
  return digest.numbers;
}

// The rolling averages of the hashrate. Each window's sum adds the same values in the same order
// as rolling_avg(), so the averages are the same to the bit.
std::array<WindowAverage, ROLLING_WINDOWS.size()> window_averages(const Ring<HistoryPoint>& hist,
                                                                  HistoryDigest& digest) {
  const std::deque<double>& values = hash_rates(hist, digest);
  std::array<WindowAverage, ROLLING_WINDOWS.size()> avgs;
  for (std::size_t w = 0; w < ROLLING_WINDOWS.size(); ++w) {
    const std::size_t n = std::min(ROLLING_WINDOWS[w].size, values.size());
    double sum = 0;
    for (auto it = values.end() - static_cast<std::ptrdiff_t>(n); it != values.end(); ++it) {
      sum += *it;
    }
    avgs[w] = {ROLLING_WINDOWS[w].name, n == 0 ? 0 : sum / static_cast<double>(n)};
  }
  return avgs;
}

// The chart's points: the newest kChartPoints of the history, oldest first.
std::vector<ChartPoint> chart_points(const Ring<HistoryPoint>& hist) {
  const std::size_t first = hist.size() - std::min(kChartPoints, hist.size());
  std::vector<ChartPoint> points;
  points.reserve(hist.size() - first);
  for (std::size_t i = first; i < hist.size(); ++i) points.push_back(chart_point(hist[i]));
  return points;
}

// The chart's text (each point preceded by a comma), from `digest` when it holds it: points that
// have left the chart are dropped and only points added since the last reading are written. A
// dashboard reading every few seconds thus writes one new point per device, not 180.
std::shared_ptr<const std::string> chart_text(const Ring<HistoryPoint>& hist,
                                              HistoryDigest& digest) {
  const std::uint64_t end = hist.pushed();
  const std::uint64_t want_first = end - std::min(kChartPoints, hist.size());
  std::uint64_t held_end = digest.text_first + digest.text_points;
  if (digest.text == nullptr || want_first < digest.text_first || want_first > held_end ||
      held_end > end) {
    digest.text_first = want_first;
    digest.text_points = 0;
    digest.text = nullptr;
    held_end = want_first;
  } else if (want_first == digest.text_first && held_end == end) {
    return digest.text;
  }
  // Each point's text begins with ",{", which appears nowhere else in it: the points to drop end
  // where the first point kept begins.
  std::string_view kept =
      digest.text != nullptr ? std::string_view(*digest.text) : std::string_view();
  for (; digest.text_first < want_first; ++digest.text_first, --digest.text_points) {
    const std::size_t next = kept.find(",{", 1);
    kept = next == std::string_view::npos ? std::string_view() : kept.substr(next);
  }
  std::string added;
  added.reserve((end - held_end) * kChartPointBytes);
  const std::uint64_t oldest = end - hist.size();  // serial of hist[0]
  for (std::uint64_t serial = held_end; serial < end; ++serial) {
    added += ',';
    append_chart_point(added, chart_point(hist[serial - oldest]));
    ++digest.text_points;
  }
  // Kept for as long as the state lives: no room beyond the text itself.
  auto text = std::make_shared<std::string>();
  text->reserve(kept.size() + added.size());
  text->append(kept).append(added);
  digest.text = std::move(text);
  return digest.text;
}

// The miner's own expectation when it reports one (0 while it is paused: nothing is expected),
// else the clock frequency times a fixed rate per MHz; 0 without a positive frequency.
Number expected_hashrate(const Record& rec) {
  if (const Json* reported = rec.find(kExpectedHashrateKey);
      reported != nullptr && reported->is_number()) {
    const Number n = *Number::from_json(*reported);
    return n.value() > 0 ? n : kZero;
  }
  const double freq = rec.number(kFrequencyKey).value();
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
  Object head(18);
  head.add("ip", s.ip).add("label", s.label).add("online", s.online).add("lastError", s.last_error);

  if (!s.has_latest()) {
    parts.head = head.take();
    parts.events = newest_events(s.events, s.events.size());
    parts.tail = Object(2)
                     .add("recommendations", Json::array())
                     .add("severity", s.online ? Json(nullptr) : Json("crit"))
                     .take();
    return parts;
  }
  const Json& latest = *s.latest;
  const Record rec(latest);
  const Ring<HistoryPoint>& hist = s.history;

  const std::array<WindowAverage, ROLLING_WINDOWS.size()> avgs = window_averages(hist, s.digest);
  parts.history_text = chart_text(hist, s.digest);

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

  const Number hash_rate = rec.number(kHashRateKey);
  const Number power = rec.number(kPowerKey);
  const double ghs = hash_rate.value();
  const Number j_per_th = ghs > 0 ? Number::real(power.value() / (ghs / 1000)) : kZero;
  const Number expected_ghs = expected_hashrate(rec);
  const Number pct_of_expected =
      expected_ghs.value() > 0 ? Number::real(ghs / expected_ghs.value() * 100) : kZero;

  const double session_secs = std::max(clock.now() - s.session_start, 1.0);
  const Number shares_per_min =
      session_secs >= 60 ? Number::real(shares_delta.value() / (session_secs / 60)) : kZero;

  const std::vector<Recommendation> recs =
      compute_recommendations(s, hist, avgs, hw_rate_pct.value(), shares_delta.value(),
                              j_per_th.value(), ghs, expected_ghs.value(), clock);
  const std::optional<std::string> severity = _max_severity(recs);

  head.add("model", rec.value(kAsicModelKey, "unknown"))
      .add("version", rec.value(kVersionKey, ""))
      .add("hostname", rec.value(kHostnameKey, ""));

  head.add("metrics", Object(17)
                          .add("hashRate", rounded(hash_rate, 1))
                          .add("temp", rounded(rec.number(kTempKey), 1))
                          .add("vrTemp", rounded(rec.number(kVrTempKey), 1))
                          .add("power", rounded(power, 2))
                          .add("voltage", rec.value(kVoltageKey, 0))
                          .add("coreVoltage", rec.value(kCoreVoltageKey, 0))
                          .add("frequency", rec.value(kFrequencyKey, 0))
                          .add("fanSpeed", whole_number(rec.find(kFanRpmKey)))
                          .add("fanPercent", rounded_whole(rec.number(kFanSpeedKey)))
                          .add("autofanspeed", whole_number(rec.find(kAutoFanSpeedKey)))
                          .add("sharesAccepted", rec.value(kSharesAcceptedKey, 0))
                          .add("sharesRejected", rec.value(kSharesRejectedKey, 0))
                          .add("bestDiff", rec.value(kBestDiffKey, "0"))
                          .add("bestSessionDiff", rec.value(kBestSessionDiffKey, "0"))
                          .add("poolDifficulty", rec.value(kPoolDifficultyKey, 0))
                          .add("uptime", rec.value(kUptimeSecondsKey, 0))
                          .add("stratumUrl", rec.value(kStratumUrlKey, ""))
                          .take());

  head.add("shares",
           Object(6)
               .add("sessionAccepted", shares_delta.value() < 0 ? Json(0) : shares_delta.to_json())
               .add("sessionRejected", hw_delta.value() < 0 ? Json(0) : hw_delta.to_json())
               .add("lifetimeAccepted", rec.value(kSharesAcceptedKey, 0))
               .add("lifetimeRejected", rec.value(kSharesRejectedKey, 0))
               .add("perMin", rounded(shares_per_min, 2))
               .add("sessionSecs", truncated(session_secs))
               .take());

  Object rolling(avgs.size());
  for (const auto& a : avgs) rolling.add(a.name, round_to(a.value, 1));
  head.add("rolling", rolling.take());

  head.add("efficiency", Object(3)
                             .add("jPerTh", rounded(j_per_th, 2))
                             .add("expectedGhs", rounded(expected_ghs, 1))
                             .add("actualPctOfExpected", rounded(pct_of_expected, 1))
                             .take());

  head.add("hwErrors", Object(3)
                           .add("shares", shares_delta.to_json())
                           .add("hwErrors", hw_delta.to_json())
                           .add("ratePct", rounded(hw_rate_pct, 3))
                           .take());

  head.add("stratum", Object(13)
                          .add("url", rec.value(kStratumUrlKey, ""))
                          .add("port", rec.value(kStratumPortKey, 0))
                          .add("user", rec.value(kStratumUserKey, ""))
                          .add("tls", whole_number(rec.find(kStratumTlsKey)))
                          .add("suggestedDifficulty", rec.value(kStratumSuggestedDifficultyKey, 0))
                          .add("fallbackUrl", rec.value(kFallbackStratumUrlKey, ""))
                          .add("fallbackPort", rec.value(kFallbackStratumPortKey, 0))
                          .add("fallbackUser", rec.value(kFallbackStratumUserKey, ""))
                          .add("fallbackTls", whole_number(rec.find(kFallbackStratumTlsKey)))
                          .add("fallbackSuggestedDifficulty",
                               rec.value(kFallbackStratumSuggestedDifficultyKey, 0))
                          .add("usingFallback", whole_number(rec.find(kUsingFallbackStratumKey)))
                          .add("connectionInfo", rec.value(kPoolConnectionInfoKey, ""))
                          .take());

  Json rec_list = Json::array();
  rec_list.get_ref<Json::array_t&>().reserve(recs.size());
  for (const auto& r : recs) rec_list.push_back(r.to_json());
  head.add("recommendations", std::move(rec_list));
  head.add("severity", severity ? Json(*severity) : Json(nullptr));
  parts.head = head.take();
  parts.events = newest_events(s.events, kSummaryEvents);
  return parts;
}

Json device_summary(const DeviceState& s, const Clock& clock) {
  SummaryParts parts = device_summary_parts(s, clock);
  Json out = std::move(parts.head);
  Json history = Json::array();
  const std::vector<ChartPoint> points =
      s.has_latest() ? chart_points(s.history) : std::vector<ChartPoint>{};
  history.get_ref<Json::array_t&>().reserve(points.size());
  for (const ChartPoint& p : points) {
    history.push_back(Object(5)
                          .add("t", p.t)
                          .add("h", chart_value_json(p.h))
                          .add("asic", chart_value_json(p.asic))
                          .add("vr", chart_value_json(p.vr))
                          .add("p", chart_value_json(p.p))
                          .take());
  }
  out["history"] = std::move(history);
  out["events"] = events_json(parts.events);
  for (auto& [key, value] : parts.tail.get_ref<Json::object_t&>()) out[key] = std::move(value);
  return out;
}

void append_summary(std::string& out, const SummaryParts& parts) {
  out += '{';
  append_members(out, parts.head);
  if (!parts.head.empty()) out += ',';
  out += "\"history\":[";
  if (parts.history_text != nullptr && !parts.history_text->empty()) {
    out.append(*parts.history_text, 1);  // past the first comma
  }
  out += "],";
  append_events(out, parts.events);
  if (!parts.tail.empty()) out += ',';
  append_members(out, parts.tail);
  out += '}';
}

}  // namespace tallyrig
