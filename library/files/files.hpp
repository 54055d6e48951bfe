#pragma once
// Whole-file reads that fail loudly: a directory or an unreadable file is an
// error, never an empty text.
#include <memory>
#include <string>

#include "library/errs/errs.hpp"

namespace files {

// The step that failed, the path and the system's reason.
class PathError final : public errs::ErrorBase {
 public:
  PathError(std::string op, std::string path, std::string reason)
      : Op(std::move(op)), Path(std::move(path)), Reason(std::move(reason)) {}
  std::string Op;  // "open" or "read"
  std::string Path;
  std::string Reason;
  std::string Message() const override { return Op + " " + Path + ": " + Reason; }
};

// The file's bytes, or a PathError: "open PATH: reason" or "read PATH:
// reason" (a directory gives "read PATH: Is a directory").
[[nodiscard]] errs::Result<std::string> ReadFile(const std::string& path);

}  // namespace files
