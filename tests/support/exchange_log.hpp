#pragma once
// Records the HTTP exchanges of an end-to-end test as JSON lines in the file
// named by KB_API_EXCHANGES, so that the OpenAPI test can check every answer
// against its schema. Without the variable nothing is recorded.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace testsupport {

inline void RecordExchange(std::string_view method, std::string_view path, int status, std::string_view contentType,
                           std::string_view body) {
  const char* file = std::getenv("KB_API_EXCHANGES");
  if (!file || !*file) return;
  static std::mutex mu;
  static bool truncated = false;
  std::lock_guard lock(mu);
  // Each test run starts the file afresh.
  std::ofstream out(file, truncated ? std::ios::app : std::ios::trunc);
  truncated = true;
  boost::json::object o;
  o["method"] = method;
  o["path"] = path;
  o["status"] = status;
  o["contentType"] = contentType;
  o["body"] = body;
  out << boost::json::serialize(o) << "\n";
}

}  // namespace testsupport
