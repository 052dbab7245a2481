// The path router of the test server: exact, case-sensitive routes on the decoded path, a
// redirect to the cleaned path (CleanUrlPath) for an unclean one, the 404 page for the rest (both
// replies are written in reply.cpp).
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
