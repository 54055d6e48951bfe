/*
 * Collects a handler's status, headers and body in memory, then lays out the head of an HTTP/1.1
 * answer from them. The first Write or WriteHeader freezes the status and headers, and finish sets
 * the framing headers once the whole body is known. head() and body() are ready to send only after
 * finish, which appends to its buffer and so must run once per answer.
 */
#include "daemons/httpd/response_writer.hpp"

#include <ctime>

#include <boost/beast/core/string.hpp>

#include "library/httpd/static.hpp"

namespace httpd::detail {

namespace {

namespace beast = boost::beast;

// "Date" changes once a second; every thread keeps its own copy.
std::string_view httpDate() {
  thread_local std::string text;
  thread_local std::time_t last = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = httpd::FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
    last = now;
  }
  return text;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Header values may not break the header block.
void appendValue(std::string& out, std::string_view v) {
  // Each CR or LF becomes a space, so a value cannot start a header line of its own.
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

httpd::HeaderMap& responseWriter::Header() {
  // Changes after the status went out are ignored, as on the wire.
  if (wrote_ && !detached_) {
    // The handler gets a copy of the sent headers: it still reads what it set, while its edits
    // stay out of sent_.
    header_ = sent_;
    detached_ = true;
  }
  return header_;
}

void responseWriter::WriteHeader(int status) {
  if (wrote_) return;
  if (status < 100 || status > 999) status = 500;
  wrote_ = true;
  status_ = status;
  sent_ = std::move(header_);
  header_.Clear();
}

errs::Result<size_t> responseWriter::Write(std::string_view b) {
  if (!wrote_) {
    // Only the first chunk is looked at, since the headers are fixed right after.
    if (!header_.Has("Content-Type") && !b.empty()) header_.Set("Content-Type", httpd::DetectContentType(b));
    WriteHeader(200);
  }
  if (!bodyAllowed(status_)) return {0, errs::New("http: request method or response status code does not allow body")};
  body_.append(b);
  return {b.size(), {}};
}

void responseWriter::finish(bool head, bool keepAlive) {
  if (!wrote_) WriteHeader(200);
  bool allowed = bodyAllowed(status_);
  out_.reserve(256);
  out_ += "HTTP/1.1 ";
  out_ += std::to_string(status_);
  out_ += ' ';
  out_ += httpd::StatusText(status_);
  out_ += "\r\n";
  bool haveDate = false, haveLength = false;
  for (const auto& [k, v] : sent_.Entries()) {
    if (beast::iequals(k, "Content-Length")) {
      // The body we hold is the truth; a HEAD answer keeps what the handler declared.
      if (!head || !allowed) continue;
      haveLength = true;
    }
    // The keepAlive argument alone decides this header, below.
    if (beast::iequals(k, "Connection")) continue;
    if (beast::iequals(k, "Date")) haveDate = true;
    out_ += k;
    out_ += ": ";
    appendValue(out_, v);
    out_ += "\r\n";
  }
  if (!haveDate) {
    out_ += "Date: ";
    out_ += httpDate();
    out_ += "\r\n";
  }
  // A HEAD answer without a declared length reports the size of the body collected, so body_ is
  // cleared only at the end.
  if (allowed && !haveLength) {
    out_ += "Content-Length: ";
    out_ += std::to_string(body_.size());
    out_ += "\r\n";
  }
  if (!keepAlive) out_ += "Connection: close\r\n";
  out_ += "\r\n";
  if (head || !allowed) body_.clear();
}

// extraHeaders is placed right before Date, so it must be empty or whole lines that each end in
// CRLF. The length counts the added newline: "busy" gives 5.
std::string cannedText(int status, std::string_view text, std::string_view extraHeaders) {
  std::string body = std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpd::StatusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
         std::string(extraHeaders) + "Date: " + std::string(httpDate()) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace httpd::detail
