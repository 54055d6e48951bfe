#pragma once
// The version of this build and the commit it was built from; both are fixed
// when the binary is built.
#include <string_view>

namespace version {

// Semantic version, e.g. "0.2.0".
std::string_view Version();
// Abbreviated commit id, with "-dirty" when the tree had changes; "unknown"
// when the source was not a git checkout.
std::string_view Commit();

}  // namespace version
