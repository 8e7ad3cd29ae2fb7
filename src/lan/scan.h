// LAN discovery: the host's private /24, the addresses a scan probes, the probe's rules and the
// scan itself.
//
// A subnet is described or scanned only when the host's address lies in one of the three private
// IPv4 blocks (10/8, 172.16/12, 192.168/16), so a scan never reaches a public range. The scan
// probes every other address of the host's /24 with GET /api/system/info through the shared
// HttpEngine, at most kScanMaxInFlight at once and all within kScanCollectLimit seconds.
//
// Thread-safe: every function is pure or works only on its own arguments; run_scan may run in
// several threads at once (each scan has its own requests and results).
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "device/http_engine.h"

namespace tallyrig {

inline constexpr double kProbeTimeout = 1.5;         // seconds, per probe
inline constexpr std::size_t kScanMaxInFlight = 64;  // probes at once, per scan
inline constexpr double kScanCollectLimit = 15.0;    // seconds, for all of one scan's probes
inline constexpr const char* kScanUserAgent = "Tallyrig-Scanner";

// True when `ip` is four dot-separated whole decimal numbers whose first parts put it in
// 10/8, 172.16/12 or 192.168/16. The parts are not checked against 0-255 and leading zeros are
// allowed (10.300.1.2 and 192.168.010.5 pass). No value, or any other shape: false.
bool _is_private_v4(std::optional<std::string_view> ip);

// The LanInfo answer for the detected address: {"lan_ip", "subnet_prefix", "subnet"}, the last
// two null unless the address is private.
Json lan_info(const std::optional<std::string>& lan_ip);

// The first three dot-separated parts of `ip`, joined by dots. REQUIRES: _is_private_v4(ip).
std::string subnet_base(std::string_view ip);

struct ScanPlan {
  std::string base;                     // "192.168.1"
  std::vector<std::string> candidates;  // base.1 .. base.254 in order, minus host and configured
  std::size_t skipped_existing = 0;     // distinct configured addresses, wherever they lie
};

// The addresses a scan probes. Comparisons are exact text: "192.168.1.020" does not leave out
// "192.168.1.20". REQUIRES: _is_private_v4(host).
ScanPlan scan_candidates(const std::string& host, const std::set<std::string>& configured);

// The distinct "ip" values of the configuration's devices (none when "devices" is absent).
// Throws std::runtime_error for a document of another shape or an entry without text "ip".
std::set<std::string> configured_addresses(const Json& config);

// One miner found by a scan.
struct ScanHit {
  std::string ip;
  Json hostname;  // the miner's, or "" when it sent none
  Json model;     // the miner's ASICModel, unchanged
  Json version;   // the miner's, or "" when it sent none
  Json hashRate;  // brought to a whole number, keeping integer or float kind

  Json to_json() const;
};

// The probe's request: GET http://<ip>/api/system/info, kProbeTimeout, the scanner's User-Agent.
HttpRequest probe_request(const std::string& ip);

// The probe's verdict on a reply: a hit only for status 200 with a JSON object holding both
// hashRate (a number) and ASICModel. Never throws.
std::optional<ScanHit> probe(const std::string& ip, const HttpResponse& reply);

// A number brought to a whole number, ties to even: a float stays a float (512.5 -> 512.0), an
// integer stays that integer. REQUIRES: v.is_number().
Json whole_hash_rate(const Json& v);

// Sorts hits by their address read as four numbers (x.x.x.9 before x.x.x.10).
void sort_hits(std::vector<ScanHit>& hits);

// The collection limit passed before every probe had answered.
class ScanTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Probes every candidate through `engine` and returns the ScanReport for `host`. Probes still
// running when the collection limit passes are aborted by the engine and ScanTimeout is thrown:
// no partial report. REQUIRES: _is_private_v4(host).
Json run_scan(const std::string& host, const std::set<std::string>& configured, HttpEngine& engine);

}  // namespace tallyrig
