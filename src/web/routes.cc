#include "web/routes.h"

#include <exception>
#include <iostream>

#include "web/control.h"
#include "web/membership.h"
#include "web/pool.h"
#include "web/read_handlers.h"

namespace tallyrig {

namespace {

// Hands the body over without a copy: the device list can run to megabytes.
void write_reply(Reply reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", reply.content_type);
  res.body = std::move(reply.body);
}

Reply generic_failure() { return plain_reply(500, "500 Internal Server Error\n"); }

// The library reads a POST's body by its own rules before any handler runs, and two of them
// would keep a body from reaching the handlers as this service reads it:
// - a request with neither Content-Length nor chunked Transfer-Encoding has no body (HTTP/1.1),
//   but the library would wait for the connection to close and then refuse the request;
// - a multipart/form-data Content-Type would have the library parse the body as form parts,
//   while every body here is read as JSON whatever type it declares.
// The request is the server's own, handed to the pre-routing hook as const.
void frame_body_as_sent(const httplib::Request& req) {
  if (req.method != "POST") return;
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    headers.emplace("Content-Length", "0");
  }
  if (req.is_multipart_form_data()) headers.erase("Content-Type");
}

// Whether the service answers the route itself.
bool served_here(RouteId id) {
  return id != RouteId::kApiLanInfo && id != RouteId::kApiScan && id != RouteId::kStatic;
}

Reply route(WebContext& ctx, RouteId id, const std::string& param, std::string_view body) {
  switch (id) {
    case RouteId::kIndex:
      return index(ctx);
    case RouteId::kDeviceDetail:
      return device_detail(ctx, param);
    case RouteId::kApiDevices:
      return api_devices(ctx);
    case RouteId::kApiDeviceOne:
      return api_device_one(ctx, param);
    case RouteId::kApiConfigGet:
      return api_config_get(ctx);
    case RouteId::kApiDeviceAdd:
      return with_json_body(ctx, body, api_device_add);
    case RouteId::kApiDeviceRemove:
      return with_json_body(ctx, body, api_device_remove);
    case RouteId::kApiDeviceRename:
      return with_json_body(ctx, body, api_device_rename);
    case RouteId::kApiDeviceTune:
      return with_json_body(ctx, body, api_device_tune);
    case RouteId::kApiDevicePreset:
      return with_json_body(ctx, body, api_device_preset);
    case RouteId::kApiDeviceRestart:
      return with_json_body(ctx, body, api_device_restart);
    case RouteId::kApiDevicePool:
      return with_json_body(ctx, body, api_device_pool);
    case RouteId::kApiResetSession:
      return with_json_body(ctx, body, api_reset_session);
    case RouteId::kApiLanInfo:
    case RouteId::kApiScan:
    case RouteId::kStatic:
      break;
  }
  throw std::logic_error("route not answered by the web service");
}

std::string route_name(RouteId id) {
  for (const Route& r : route_table()) {
    if (r.id == id) return std::string(r.method) + " " + std::string(r.path);
  }
  return "?";
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

}  // namespace

void report_to_stderr(const std::string& line) { std::cerr << line << std::endl; }

Reply with_json_body(WebContext& ctx, std::string_view body, BodyHandler handler) {
  const Json parsed = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return plain_reply(400, "400 Bad Request: the body is not JSON\n");
  if (!parsed.is_object()) throw std::runtime_error("request body is not a JSON object");
  return handler(ctx, parsed);
}

Reply dispatch(WebContext& ctx, RouteId id, const std::string& param, std::string_view body) {
  try {
    return route(ctx, id, param, body);
  } catch (const std::exception& e) {
    ctx.report_failure("[web] " + route_name(id) + " failed: " + e.what());
  } catch (...) {
    ctx.report_failure("[web] " + route_name(id) + " failed");
  }
  return generic_failure();
}

void register_routes(WebServer& server, WebContext& ctx, const std::string& static_dir) {
  httplib::Server& http = server.http();
  // A resource folder without a static subfolder simply serves no static file (404).
  http.set_mount_point("/static/", static_dir);

  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    frame_body_as_sent(req);
    std::optional<Reply> refused =
        screen_request(req.method, req.path, header(req, "Origin"), header(req, "Host"));
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    write_reply(std::move(*refused), res);
    // The body was not read: the connection cannot carry another request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        std::cerr << "[web] " << req.method << " " << req.path << " failed" << std::endl;
        write_reply(generic_failure(), res);
      });

  for (const Route& r : route_table()) {
    if (!served_here(r.id)) continue;
    const RouteId id = r.id;
    auto handler = [&ctx, id](const httplib::Request& req, httplib::Response& res) {
      const std::string param = req.matches.size() > 1 ? req.matches[1].str() : std::string();
      write_reply(dispatch(ctx, id, param, req.body), res);
    };
    if (r.method == "GET") {
      http.Get(route_regex(r), handler);
    } else {
      http.Post(route_regex(r), handler);
    }
  }
}

}  // namespace tallyrig
