/*
 * Plans and runs a probe of the host's /24 network. The address is checked as private dotted IPv4,
 * then every other address in the network except the configured ones gets one GET to
 * /api/system/info through the HttpEngine. Requests, candidates and result slots share one index:
 * request i goes to candidates[i], and its completion fills results[i]. A bad or odd reply drops
 * only its address. An unusable configuration or an incomplete engine run throws instead. Hits are
 * sorted by numeric address into a report that also gives the counts.
 */
#include "lan/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/numfmt.h"

namespace tallyrig {
namespace {

// 2^40 caps every parsed part, so v * 10 + 9 stays far below 2^64 and cannot overflow. The same
// value is the sort key for an address that does not parse.
constexpr std::uint64_t kSaturated = UINT64_C(1) << 40;

// A non-empty run of ASCII digits as a number (saturating far above any octet); none otherwise.
std::optional<std::uint64_t> whole_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros are accepted, so "010" parses as 10, and "300" parses as 300 and is left for
    // the caller to judge.
    v = std::min(v * 10 + static_cast<std::uint64_t>(c - '0'), kSaturated);
  }
  return v;
}

// The four numbers of a dotted address; none unless it has exactly four whole decimal parts.
std::optional<std::array<std::uint64_t, 4>> four_parts(std::string_view ip) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = ip.find('.');
    // Checked before the next part is read, so "1.2.3.4.5" stops at the fifth part.
    if (count == parts.size()) return std::nullopt;  // a fifth part
    // substr(0, npos) takes the rest of the text for the last part; an empty part, as in "1..2.3",
    // fails because whole_decimal rejects empty input.
    const auto n = whole_decimal(ip.substr(0, dot));
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    ip.remove_prefix(dot + 1);
  }
  // Rejects addresses with fewer parts, such as "192.168.1".
  if (count != parts.size()) return std::nullopt;
  return parts;
}

}  // namespace

bool _is_private_v4(std::optional<std::string_view> ip) {
  if (!ip) return false;
  const auto parts = four_parts(*ip);
  if (!parts) return false;
  const std::uint64_t a = (*parts)[0];
  const std::uint64_t b = (*parts)[1];
  // Only the first two parts are tested against the private ranges; the last two need only be
  // decimal.
  return a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
}

std::string subnet_base(std::string_view ip) { return std::string(ip.substr(0, ip.rfind('.'))); }

Json lan_info(const std::optional<std::string>& lan_ip) {
  Json info = Json::object();
  info["lan_ip"] = lan_ip ? Json(*lan_ip) : Json(nullptr);
  if (_is_private_v4(lan_ip)) {
    const std::string base = subnet_base(*lan_ip);
    info["subnet_prefix"] = base;
    info["subnet"] = base + ".0/24";
  } else {
    info["subnet_prefix"] = nullptr;
    info["subnet"] = nullptr;
  }
  return info;
}

ScanPlan scan_candidates(const std::string& host, const std::set<std::string>& configured) {
  ScanPlan plan;
  plan.base = subnet_base(host);
  // Counts every configured address, including ones outside this subnet or equal to the host, so
  // the count can exceed the number of addresses actually left out.
  plan.skipped_existing = configured.size();
  plan.candidates.reserve(254);
  for (int n = 1; n <= 254; ++n) {
    std::string ip = plan.base + "." + std::to_string(n);
    // The host itself is never probed, so at most 253 candidates remain.
    if (ip == host || configured.count(ip)) continue;
    plan.candidates.push_back(std::move(ip));
  }
  return plan;
}

std::set<std::string> configured_addresses(const Json& config) {
  if (!config.is_object()) throw std::runtime_error("configuration is not a JSON object");
  std::set<std::string> ips;
  const auto devices = config.find("devices");
  if (devices == config.end()) return ips;
  if (!devices->is_array()) throw std::runtime_error("configuration \"devices\" is not a list");
  for (const Json& entry : *devices) {
    // A non-object entry is treated as lacking "ip" and falls into the throw below.
    const auto ip = entry.is_object() ? entry.find("ip") : entry.end();
    if (ip == entry.end() || !ip->is_string()) {
      throw std::runtime_error("configuration device entry without text \"ip\": " + entry.dump());
    }
    ips.insert(ip->get<std::string>());
  }
  return ips;
}

Json ScanHit::to_json() const {
  Json j = Json::object();
  j["ip"] = ip;
  j["hostname"] = hostname;
  j["model"] = model;
  j["version"] = version;
  j["hashRate"] = hashRate;
  return j;
}

HttpRequest probe_request(const std::string& ip) {
  HttpRequest req;
  req.method = "GET";
  req.url = "http://" + ip + "/api/system/info";
  req.headers = {std::string("User-Agent: ") + kScanUserAgent};
  req.timeout = kProbeTimeout;
  return req;
}

Json whole_hash_rate(const Json& v) {
  if (v.is_number_float()) return Json(round_half_even(v.get<double>()));
  return v;
}

std::optional<ScanHit> probe(const std::string& ip, const HttpResponse& reply) {
  try {
    if (!reply.ok || reply.status != 200) return std::nullopt;
    // With exceptions off, malformed JSON comes back as a discarded value, which is not an object
    // and is rejected just below.
    const Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object() || !body.contains("hashRate") || !body.contains("ASICModel")) {
      return std::nullopt;
    }
    const Json& rate = body["hashRate"];
    if (!rate.is_number()) return std::nullopt;
    const auto text_or_empty = [&](const char* key) {
      const auto it = body.find(key);
      // A present key is copied as is, whatever its JSON type.
      return it == body.end() ? Json("") : *it;
    };
    return ScanHit{ip, text_or_empty("hostname"), body["ASICModel"], text_or_empty("version"),
                   whole_hash_rate(rate)};
  } catch (...) {
    return std::nullopt;  // a probe never fails its scan
  }
}

void sort_hits(std::vector<ScanHit>& hits) {
  const auto key = [](const ScanHit& h) {
    return four_parts(h.ip).value_or(
        std::array<std::uint64_t, 4>{kSaturated, kSaturated, kSaturated, kSaturated});
  };
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const ScanHit& a, const ScanHit& b) { return key(a) < key(b); });
}

Json run_scan(const std::string& host, const std::set<std::string>& configured,
              HttpEngine& engine) {
  const ScanPlan plan = scan_candidates(host, configured);

  std::vector<HttpRequest> requests;
  requests.reserve(plan.candidates.size());
  for (const std::string& ip : plan.candidates) requests.push_back(probe_request(ip));

  // Each slot is written by the one completion of its request; read only after run() returns.
  std::vector<std::optional<ScanHit>> results(plan.candidates.size());
  const auto collect = [&](std::size_t i, HttpResponse reply) {
    // An index outside the request list is ignored instead of writing past results.
    if (i < results.size()) results[i] = probe(plan.candidates[i], reply);
  };
  const bool complete =
      requests.empty() || engine.run(requests, kScanMaxInFlight, collect, kScanCollectLimit);
  // A partial scan is never reported: any probe still open at the collection limit fails the whole
  // request.
  if (!complete) {
    throw ScanTimeout("scan of " + plan.base + ".0/24: not every probe ended within " +
                      shortest(kScanCollectLimit) + " s");
  }

  std::vector<ScanHit> hits;
  for (auto& r : results) {
    if (r) hits.push_back(std::move(*r));
  }
  sort_hits(hits);

  Json found = Json::array();
  for (const ScanHit& h : hits) found.push_back(h.to_json());
  Json report = Json::object();
  report["found"] = std::move(found);
  // scanned is the number of addresses probed, not the number of hits.
  report["scanned"] = plan.candidates.size();
  report["subnet"] = plan.base + ".0/24";
  report["host"] = host;
  report["skipped_existing"] = plan.skipped_existing;
  return report;
}

}  // namespace tallyrig
