/*
 * Maps error codes to HTTP statuses and lower-level errors to domain errors.
 */
#include "schema/error.hpp"

namespace schema {

int errorStatus(std::string_view code) {
  if (code == CodeNotFound) return 404;
  if (code == CodeForbidden) return 403;
  if (code == CodeUnauthorized) return 401;
  if (code == CodeInvalid) return 422;
  // Codes are plain strings, so an unknown one ends here.
  return 500;
}

int Error::Status() const { return errorStatus(Code); }

const errs::Error ErrNotFound =
    errs::Error(std::make_shared<Error>(ErrorCode(CodeNotFound), std::string("Объект не найден")));

errs::Error NewErrorFromErr(const errs::Error& err) {
  // Tested first, so a domain error keeps its code and text.
  if (err.As<Error>()) return err;
  if (err == errs::ErrNoRows) return ErrNotFound;
  return {};
}

}  // namespace schema
