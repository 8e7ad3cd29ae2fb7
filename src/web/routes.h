// Wires the route table to the HTTP server: pages, read endpoints, the POST endpoints with the
// shared request-body conventions, the static folder, and the checks made before routing.
// Thread-safe: handlers run concurrently on the server's worker threads.
#pragma once

#include <string>
#include <string_view>

#include "web/reply.h"
#include "web/route_table.h"
#include "web/web_context.h"
#include "web/web_server.h"

namespace tallyrig {

// Registers every route of the table that this service answers itself (the LAN routes are
// registered by their own subsystem), the static folder under /static/, and the pre-routing
// checks. `ctx` must outlive the server.
void register_routes(WebServer& server, WebContext& ctx, const std::string& static_dir);

// A POST endpoint's handler: gets the request body, parsed and known to be a JSON object.
using BodyHandler = Reply (*)(WebContext& ctx, const Json& body);

// The request-body convention of every POST endpoint that reads a body: the body is parsed as
// JSON whatever its declared type; a body that cannot be parsed (an empty one included) is a
// 400 from the server; valid JSON that is not an object is an unexpected failure (throws).
Reply with_json_body(WebContext& ctx, std::string_view body, BodyHandler handler);

// Answers the request for route `id` (its "<ip>" segment in `param`, its body in `body`). Any
// failure the handler does not answer itself becomes the server's generic 500, reported on
// standard error; the service keeps running.
Reply dispatch(WebContext& ctx, RouteId id, const std::string& param, std::string_view body);

}  // namespace tallyrig
