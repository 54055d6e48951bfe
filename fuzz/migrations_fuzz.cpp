// The migration file splitter: statements split at unescaped ";", every
// statement valid UTF-8 whatever the file holds.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "migrations/migrations.hpp"

namespace {

// Strict check: besides the bit patterns it refuses overlong forms, surrogates and code points
// above 0x10FFFF. The empty string is valid.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // Zero marks a byte that cannot start a character: a stray continuation byte (0x80 to 0xBF) or
    // 0xF8 and above.
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The bytes C0 80 give cp 0 with n 2, an overlong form; ED A0 80 gives 0xD800, a surrogate.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto stmts = migrations::splitStatements(text);
  size_t semis = 0;
  for (char c : text) semis += c == ';';
  // Counting escaped semicolons too keeps this an upper bound: "a;b" has one, so two statements at
  // most.
  if (stmts.size() > semis + 1) {
    std::fprintf(stderr, "FINDING: %zu statements from %zu semicolons\n", stmts.size(), semis);
    std::abort();
  }
  for (const auto& s : stmts) {
    if (!validUTF8(s)) {
      std::fprintf(stderr, "FINDING: statement is not UTF-8\n");
      std::abort();
    }
  }
  return 0;
}
