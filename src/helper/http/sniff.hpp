// Content sniffing for replies whose handler names no Content-Type.
//
//   helper::http::SniffContentType("<html>")  // "text/html; charset=utf-8"
#pragma once

#include <string_view>

namespace helper::http {

// The media type of a body from its first 512 bytes, by the MIME-sniffing signature table.
std::string_view SniffContentType(std::string_view body);

}  // namespace helper::http
