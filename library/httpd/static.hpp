#pragma once
// Content serving: content types, Last-Modified, conditional and range
// requests, and the static file handler over a directory.
#include <chrono>
#include <istream>
#include <string>
#include <string_view>

#include "library/httpd/http.hpp"
#include "library/httpd/route.hpp"

namespace httpd {

class Req;

// A handler that serves the files below root at the path the wildcard
// captured; the path is cleaned first, so it can never leave root.
Handler NewStaticHandler(std::string root);

// Serves content for req through w. A zero (or epoch) modtime sends no Last-Modified.
void ServeContent(ResponseWriter& w, const Req& req, std::string_view name,
                  std::chrono::system_clock::time_point modtime, std::istream& content);

// The registered type of a file name's extension, or empty.
std::string_view ContentTypeByExtension(std::string_view name);
// A type guessed from the first bytes of content.
std::string_view DetectContentType(std::string_view data);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Reads the three date forms of HTTP; false when none fits.
bool ParseHTTPDate(std::string_view text, std::chrono::system_clock::time_point& out);

// The shortest equivalent of a slash-separated path: no ".", "..", or
// repeated slashes; a rooted path stays below "/".
std::string CleanPath(std::string_view p);

}  // namespace httpd
