// The printf-style formatter (input as the format, over one argument of each
// kind), the ${} formatter (input as the text), quoting and duration texts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "library/strs/strs.hpp"

namespace {

struct named {
  std::string String() const { return "NAMED"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  static const errs::Error err = errs::New("boom");
  static const errs::Error none;
  static const named n;
  const strs::Arg args[] = {strs::Arg("text"), strs::Arg(int64_t(-42)), strs::Arg(uint64_t(18446744073709551615ULL)),
                            strs::Arg(1.5), strs::Arg(true), strs::Arg(nullptr), strs::Arg(err), strs::Arg(none),
                            strs::Arg(n), strs::Arg(std::chrono::milliseconds(1500)), strs::Arg(text)};
  // The argument count comes from the input so that MISSING and EXTRA run too.
  size_t count = size ? static_cast<unsigned char>(data[0]) % (std::size(args) + 1) : 0;
  (void)strs::Sprintf(text, strs::Args(args, count));
  (void)strs::Sprint(strs::Args(args, count));

  strs::Formatter f(text);
  std::map<std::string, strs::Arg, std::less<>> values = {{"X", strs::Arg(1)}, {"", strs::Arg("E")},
                                                          {"name", strs::Arg(text)}};
  (void)f.Format(values);
  (void)f.Params();

  std::string q = strs::Quote(text);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (char c : q) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      std::fprintf(stderr, "FINDING: raw control character in a quoted text\n");
      std::abort();
    }
  }

  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    std::string d = strs::DurationString(std::chrono::nanoseconds(ns));
    if (d.empty()) std::abort();
  }
  return 0;
}
