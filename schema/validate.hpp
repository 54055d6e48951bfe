#pragma once
// Checks on input that the database would otherwise store wrongly.
#include <cstdint>
#include <string_view>

#include "library/errs/errs.hpp"

namespace schema {

// The largest article id a caller may choose: JavaScript front ends read ids
// as doubles, exact up to here, and the ids drawn after it still fit.
inline constexpr int64_t MaxArticleId = 9007199254740991;  // 2^53 - 1

// A domain error (code "invalid") when a text holds NUL, which PostgreSQL
// text cannot store (it would be cut there); null otherwise.
[[nodiscard]] errs::Error CheckText(std::string_view field, std::string_view value);

// A domain error (code "invalid") for a chosen article id above MaxArticleId.
[[nodiscard]] errs::Error CheckArticleId(int64_t id);

}  // namespace schema
