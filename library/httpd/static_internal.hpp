#pragma once
// What the static file handler shares with content serving and the directory
// listing; used inside library/httpd only.
#include <chrono>
#include <string>

#include "library/httpd/http.hpp"

namespace httpd {

class Req;

namespace detail {

// A precondition's verdict: not asked, holds, or fails.
enum class cond { none, yes, no };

cond checkIfModifiedSince(const Req& r, std::chrono::system_clock::time_point modtime);
// A 304 without the headers that describe a body.
void writeNotModified(ResponseWriter& w);
// Nothing for a zero modtime.
void setLastModified(ResponseWriter& w, std::chrono::system_clock::time_point modtime);

// Answers an HTML list of the entries of dir, sorted, with "/" after directories.
void dirList(ResponseWriter& w, const std::string& dir);

}  // namespace detail
}  // namespace httpd
