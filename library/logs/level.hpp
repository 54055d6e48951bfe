#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace logs {

// Log level: higher is more severe. 0 has no name and lets every record through.
struct Level {
  int v = 0;
  constexpr Level() = default;
  constexpr Level(int x) : v(x) {}
  constexpr operator int() const { return v; }
  // The name, or the empty text for a number without one.
  std::string String() const;
  // Case-insensitive name lookup; any other text gives level 0.
  static Level Parse(std::string_view name);
  // JSON form: the name between double quotes ("" for a number without one).
  std::string MarshalJSON() const;
  // One trailing and one leading double quote are dropped, then Parse. Never fails.
  static Level UnmarshalJSON(std::string_view raw);
};

inline constexpr Level TRACE{1};
inline constexpr Level DEBUG{2};
inline constexpr Level INFO{3};
inline constexpr Level WARN{4};
inline constexpr Level ERROR{5};

}  // namespace logs
