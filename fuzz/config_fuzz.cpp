// The configuration file: YAML read with strict decoding, and the duration
// texts inside it.
#include <string>

#include "config/config.hpp"
#include "library/strs/strs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  config::Config cfg;
  (void)config::DecodeYAML(text, cfg);
  if (size <= 64) (void)strs::ParseDuration(text);
  return 0;
}
