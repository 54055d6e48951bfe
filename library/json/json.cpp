/*
 * Writes numbers, strings and timestamps as JSON text and reads parsed JSON back into them. The
 * writer appends to a string its caller owns and keeps one comma flag across nested objects and
 * arrays, so calls must follow the nesting of the text. Input goes the other way in two steps: the
 * text is parsed into a Boost.JSON value, which the decoders then convert. Timestamps travel as
 * integer milliseconds since the Unix epoch.
 */
#include "library/json/json.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <charconv>
#include <cctype>

namespace json {

// The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices and
// the result needs no error check.
void Writer::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// One flag serves all depths because closing a container clears it: the parent then holds at least
// one member. In {"a":[],"b":1} the array sets the flag, its end clears it, and "b" gets its
// comma.
void Writer::Key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  String(k);
  out_.push_back(':');
}

void Writer::Element() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

namespace {

// Bytes a JSON string cannot carry as they are: controls, quote, backslash,
// the HTML-sensitive three, and every byte of a multi-byte sequence (checked
// as UTF-8). One lookup per byte on the common path.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

}  // namespace

// Plain bytes and valid multi-byte sequences only move i; they are copied in one run from start
// when an escape or the end comes. After each escape start must move past the replaced bytes, or
// they would be written twice.
void Writer::String(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out_.push_back('"');
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out_.append(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      i++;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_.push_back(hex[c >> 4]);
          out_.push_back(hex[c & 15]);
      }
      i++;
      start = i;
      continue;
    }
    // Validate the UTF-8 sequence; a bad byte becomes U+FFFD.
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A stray continuation byte has length 0 and fails here. The bounds test must come before the
    // loop, which reads up to s[i + len - 1].
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (ok) {
      // Keeps the payload bits of the lead byte; each continuation byte adds six. C3 A9 gives 3,
      // then 3 * 64 + 0x29 = 0xE9.
      cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < len; k++) {
        unsigned char cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cont & 0x3F);
      }
      if (ok) {
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
          ok = false;
        }
      }
    }
    if (!ok) {
      flush(i);
      out_ += "\\ufffd";
      // Steps over one byte, not len, so the bytes after a bad lead are judged afresh: a cut-off
      // E2 82 gives two replacements.
      i++;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(i);
  out_.push_back('"');
}

void JsonEncode(Writer& w, const fields::Timestamp& t) { w.Int(t.UnixMilli()); }

errs::Error JsonDecode(const boost::json::value& j, fields::Timestamp& t, std::string_view field) {
  // Anything but an integer token reads as the epoch, without an error.
  if (j.is_int64()) {
    int64_t ms = j.get_int64();
    // Past these the microsecond clock overflows or the database refuses the
    // date: refuse the body rather than store a wrong time.
    if (ms < fields::Timestamp::MinUnixMilli || ms > fields::Timestamp::MaxUnixMilli) {
      return typeError(j, field, "Timestamp (years 1 to 9999)");
    }
    t = fields::Timestamp::FromUnixMilli(ms);
  } else {
    t = fields::Timestamp::FromUnixMilli(0);
  }
  return {};
}

// The epoch counts as unset, so an OmitEmpty field holding exactly that instant is left out too.
bool JsonEmpty(const fields::Timestamp& t) { return t.t.time_since_epoch().count() == 0; }

// The size test keeps b[i] in bounds. The casts matter because tolower is undefined for negative
// char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only numbers show their value, which explains a range error: 300 for an int8 field Age gives
// "json: cannot unmarshal number 300 into field Age of type int8".
errs::Error typeError(const boost::json::value& j, std::string_view field, std::string_view type) {
  std::string what;
  switch (j.kind()) {
    case boost::json::kind::null: what = "null"; break;
    case boost::json::kind::bool_: what = "bool"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: what = "number " + boost::json::serialize(j); break;
    case boost::json::kind::string: what = "string"; break;
    case boost::json::kind::array: what = "array"; break;
    case boost::json::kind::object: what = "object"; break;
  }
  std::string msg = "json: cannot unmarshal " + what + " into ";
  if (!field.empty()) {
    msg += "field " + std::string(field) + " of type ";
  } else {
    msg += "value of type ";
  }
  msg += type;
  return errs::New(msg);
}

errs::Result<boost::json::value> ParseFirst(std::string_view text) {
  // Leading white space only: the body holds no value.
  size_t k = 0;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) k++;
  // Empty or blank text reports "EOF"; a value cut short, such as "{", reports "unexpected EOF"
  // below.
  if (k == text.size()) return {{}, errs::New("EOF")};
  boost::json::parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value without objecting to what follows, where write
  // would fail on extra text. A clear ec means the value is complete, as release() requires.
  p.write_some(text.data(), text.size(), ec);
  if (ec) {
    std::string m = ec.message();
    if (ec == boost::json::error::incomplete) m = "unexpected EOF";
    return {{}, errs::New(m)};
  }
  return {p.release(), {}};
}

}  // namespace json
