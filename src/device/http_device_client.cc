/*
 * Speaks the miner's API by building plain HTTP requests for its info, settings and restart paths
 * and running them through the borrowed HttpEngine. Each address is checked before any request is
 * made from it. The single-device calls go through exchange(), which runs a one-request batch and
 * throws DeviceError on any failure. fetch_all() runs every accepted address as one batch and
 * reports each address exactly once: refused ones at once, answered ones as they end, and ones an
 * aborted run left unreported after run() returns. Every failure text ends with the address in
 * parentheses.
 */
#include "device/http_device_client.h"

#include <utf8proc.h>

#include <optional>

namespace tallyrig {
namespace {

constexpr std::string_view kInfoPath = "/api/system/info";
constexpr std::string_view kSettingsPath = "/api/system";
constexpr std::string_view kRestartPath = "/api/system/restart";

std::string url_of(const std::string& ip, std::string_view path) {
  std::string url = "http://";
  url += ip;
  url += path;
  return url;
}

// The failure text for a reply that is not a success, or none. `ip` names the device.
std::optional<std::string> failure_of(const std::string& ip, const HttpResponse& reply) {
  if (!reply.ok) return reply.error + " (" + ip + ")";
  // Only 400 to 599 fail: 302 and 399 pass as successes.
  if (reply.status >= 400 && reply.status <= 599) {
    return "HTTP status " + std::to_string(reply.status) + " (" + ip + ")";
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_device_address(std::string_view ip) {
  if (ip.empty()) return false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(ip.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(ip.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;  // not UTF-8
    switch (c) {
      case '/':
      case '?':
      case '#':
      case '@':
      case '\\':
        return false;
      default:
        break;
    }
    switch (utf8proc_category(c)) {
      case UTF8PROC_CATEGORY_ZS:  // spaces
      case UTF8PROC_CATEGORY_ZL:  // line separator
      case UTF8PROC_CATEGORY_ZP:  // paragraph separator
      case UTF8PROC_CATEGORY_CC:  // controls, tab and line ends among them
        return false;
      default:
        break;
    }
    p += n;
    left -= n;
  }
  return true;
}

// The replace handler keeps bytes that are not UTF-8 from throwing. Example: "a\nb" gives the text
// refused address "a\nb", with the newline written as backslash and n.
std::string refused_address_text(std::string_view ip) {
  // Quoted as JSON text, so that control characters show as escapes.
  return "refused address " +
         Json(std::string(ip)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

FetchResult telemetry_from_reply(const std::string& ip, const HttpResponse& reply) {
  if (auto failure = failure_of(ip, reply)) return std::move(*failure);
  // Parsing without exceptions turns bad text into a discarded value. The object check also
  // refuses arrays, numbers and an empty body.
  Json record = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) {
    return "reply is not a JSON object (" + ip + ")";
  }
  return record;
}

// Runs a batch of one with no overall limit. If run() returns without calling back (shutdown or
// abort), `reply` stays empty and the request counts as aborted.
HttpResponse HttpDeviceClient::exchange(const std::string& ip, HttpRequest request) {
  if (!is_valid_device_address(ip)) throw DeviceError(refused_address_text(ip));
  std::optional<HttpResponse> reply;
  engine_.run({std::move(request)}, 0, [&](std::size_t, HttpResponse r) { reply = std::move(r); });
  if (!reply) throw DeviceError("request aborted (" + ip + ")");
  if (auto failure = failure_of(ip, *reply)) throw DeviceError(*failure);
  return std::move(*reply);
}

Json HttpDeviceClient::fetch_device(const std::string& ip, double timeout) {
  HttpRequest request;
  request.url = url_of(ip, kInfoPath);
  request.timeout = timeout;
  // exchange() has already thrown on transport and status failures, so only a body that is not a
  // JSON object can fail here.
  FetchResult result = telemetry_from_reply(ip, exchange(ip, std::move(request)));
  if (auto* failure = std::get_if<std::string>(&result)) throw DeviceError(*failure);
  return std::move(std::get<Json>(result));
}

void HttpDeviceClient::patch_device(const std::string& ip, const Json& settings, double timeout) {
  HttpRequest request;
  request.method = "PATCH";
  request.url = url_of(ip, kSettingsPath);
  // The caller's Content-Type keeps the engine from removing that header.
  request.headers = {"Content-Type: application/json"};
  request.body = settings.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout = timeout;
  exchange(ip, std::move(request));
}

void HttpDeviceClient::restart_device(const std::string& ip, double timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = url_of(ip, kRestartPath);
  request.timeout = timeout;
  exchange(ip, std::move(request));
}

// Refused addresses are reported before any request runs, and get no request. The engine's indices
// therefore differ from positions in `ips`. Example: {"a", "b/x", "c", "d"} makes requests for a,
// c and d, with index_of {0, 2, 3}.
void HttpDeviceClient::fetch_all(const std::vector<std::string>& ips, double timeout,
                                 const std::function<void(std::size_t, FetchResult)>& done) {
  std::vector<HttpRequest> requests;
  std::vector<std::size_t> index_of;  // request -> position in `ips`
  requests.reserve(ips.size());
  index_of.reserve(ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (!is_valid_device_address(ips[i])) {
      done(i, refused_address_text(ips[i]));
      continue;
    }
    HttpRequest request;
    request.url = url_of(ips[i], kInfoPath);
    request.timeout = timeout;
    requests.push_back(std::move(request));
    index_of.push_back(i);
  }
  // Bytes rather than std::vector<bool>, whose packed bits would make writes to different entries
  // touch the same byte.
  std::vector<unsigned char> reported(requests.size(), 0);  // one byte each: set from any thread
  const bool complete = engine_.run(requests, 0, [&](std::size_t k, HttpResponse reply) {
    reported[k] = 1;
    const std::size_t i = index_of[k];
    done(i, telemetry_from_reply(ips[i], reply));
  });
  // A complete run has called back once for each request.
  if (complete) return;
  for (std::size_t k = 0; k < requests.size(); ++k) {
    if (!reported[k]) done(index_of[k], "request aborted (" + ips[index_of[k]] + ")");
  }
}

}  // namespace tallyrig
