// The path router of the test server: exact, case-sensitive routes on the decoded path, a 301 to
// the cleaned path and the 404 reply.
//
//   helper::http::Router router = helper::http::MakeTestRouter();
//   router.Route(request, decodedPath, reply);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/http/reply.hpp"
#include "helper/http/request.hpp"

namespace helper::http {

// Lexical cleaning: "" becomes "/", a leading "/" is added, runs of slashes become one, "." is
// dropped, ".." drops the segment before it (at the root it is dropped itself), and a trailing
// slash is kept when the path had one.
std::string CleanPath(std::string_view path);

using Handler = std::function<void(const Request&, Reply&)>;

class Router {
 public:
  // Routes are tried in the order in which they are added.
  void Add(std::string path, Handler handler);

  // Fills `reply` for `request`, whose path decodes to `decodedPath`.
  void Route(const Request& request, std::string_view decodedPath, Reply& reply) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The three routes "/", "/test1" and "/test2", each answering with the request's host, the
// route's text and a newline.
Router MakeTestRouter();

}  // namespace helper::http
