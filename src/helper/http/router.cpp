#include "helper/http/router.hpp"

namespace helper::http {
namespace {

// True when CleanPath would return `path` unchanged; most request paths take this shortcut.
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string_view next = path.substr(i + 1);
    if (next.empty()) return true;  // one trailing slash is kept
    if (next.front() == '/') return false;
    if (next.front() == '.') {
      if (next.size() == 1 || next[1] == '/') return false;
      if (next[1] == '.' && (next.size() == 2 || next[2] == '/')) return false;
    }
  }
  return true;
}

void AppendHostLine(const Request& request, std::string_view text, Reply& reply) {
  const std::string_view host = request.Host();
  reply.body.reserve(host.size() + text.size() + 1);
  reply.body.append(host).append(text).push_back('\n');
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    path = rooted;
  }
  std::string out = "/";
  out.reserve(path.size());
  std::size_t read = 1;
  const std::size_t size = path.size();
  while (read < size) {
    if (path[read] == '/') {
      ++read;
    } else if (path[read] == '.' && (read + 1 == size || path[read + 1] == '/')) {
      ++read;
    } else if (path[read] == '.' && path[read + 1] == '.' &&
               (read + 2 == size || path[read + 2] == '/')) {
      read += 2;
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() > 1) out.push_back('/');
      while (read < size && path[read] != '/') out.push_back(path[read++]);
    }
  }
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void Router::Add(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::Route(const Request& request, std::string_view decodedPath, Reply& reply) const {
  if (!IsClean(decodedPath)) {
    const std::string cleaned = CleanPath(decodedPath);
    if (cleaned != decodedPath) {
      std::string location;
      if (request.form == TargetForm::kAbsolute) {
        location.append(request.scheme).append("://").append(request.authority);
      }
      AppendEncodedPath(cleaned, location);
      if (request.hasQuery) location.append("?").append(request.query);
      reply.status = 301;
      reply.fields.emplace_back("Location", std::move(location));
      return;
    }
  }
  for (const auto& [path, handler] : routes_) {
    if (path == decodedPath) {
      handler(request, reply);
      return;
    }
  }
  reply.status = 404;
  reply.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.fields.emplace_back("X-Content-Type-Options", "nosniff");
  reply.body = "404 page not found\n";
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
