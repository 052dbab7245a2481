/*
 * Picks the reply for a request by its decoded path. An unclean path is redirected before the
 * table is searched; otherwise the first route whose path is equal fills the reply, so a second
 * route added for the same path is not reached.
 */
#include "helper/http/router.hpp"

#include "helper/http/url.hpp"

namespace helper::http {
namespace {

void AppendHostLine(const Request& request, std::string_view text, Reply& reply) {
  const std::string_view host = request.Host();
  reply.body.reserve(host.size() + text.size() + 1);
  reply.body.append(host).append(text).push_back('\n');
}

}  // namespace

void Router::Add(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::Route(const Request& request, std::string_view decodedPath, Reply& reply) const {
  if (!IsCleanUrlPath(decodedPath)) {
    const std::string cleaned = CleanUrlPath(decodedPath);
    // Redirecting only when cleaning changes the path keeps a client from being sent back to the
    // same path; an unchanged one goes on to the routes.
    if (cleaned != decodedPath) {
      std::string location;
      if (request.form == TargetForm::kAbsolute) {
        location.append(request.scheme).append("://").append(request.authority);
      }
      AppendEncodedPath(cleaned, location);
      // The flag decides, not the text, so an empty query still keeps its "?".
      if (request.hasQuery) location.append("?").append(request.query);
      RedirectReply(std::move(location), reply);
      return;
    }
  }
  for (const auto& [path, handler] : routes_) {
    if (path == decodedPath) {
      handler(request, reply);
      return;
    }
  }
  NotFoundReply(reply);
}

Router MakeTestRouter() {
  Router router;
  router.Add("/",
             [](const Request& request, Reply& reply) { AppendHostLine(request, "/ OK", reply); });
  router.Add("/test1", [](const Request& request, Reply& reply) {
    AppendHostLine(request, "/test1 OK", reply);
  });
  router.Add("/test2", [](const Request& request, Reply& reply) {
    AppendHostLine(request, "/test2 OK", reply);
  });
  return router;
}

}  // namespace helper::http
