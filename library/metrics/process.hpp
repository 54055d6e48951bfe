#pragma once
// The process families (memory, descriptors, CPU time, start time) and the
// build information, read from /proc when scraped.
#include <string>

#include "library/metrics/metrics.hpp"

namespace metrics {

// Adds the process and build families to the default registry (once).
void RegisterProcess(const std::string& version, const std::string& commit);

// The process families alone, for tests.
void CollectProcess(Writer& w);

}  // namespace metrics
