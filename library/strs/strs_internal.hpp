#pragma once
// Number texts shared by the formatters of this library; used inside
// library/strs only.
#include <cstdint>
#include <string>

namespace strs::detail {

void appendInt(std::string& out, int64_t v);
void appendUint(std::string& out, uint64_t v);
void appendFloat(std::string& out, double v);

}  // namespace strs::detail
