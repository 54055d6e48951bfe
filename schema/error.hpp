#pragma once
// The domain error: a code and a text for the user, with the HTTP status of
// its code.
#include <string>
#include <string_view>

#include "library/errs/errs.hpp"
#include "library/fields/fields.hpp"
#include "library/strs/strs.hpp"

namespace schema {

using ErrorCode = std::string;

inline constexpr std::string_view CodeNotFound = "not_found";
inline constexpr std::string_view CodeForbidden = "forbidden";
inline constexpr std::string_view CodeUnauthorized = "unauthorized";
inline constexpr std::string_view CodeInvalid = "invalid";

class Error final : public errs::ErrorBase {
 public:
  Error(ErrorCode code, std::string text) : Code(std::move(code)), Text(std::move(text)) {}
  ErrorCode Code;
  std::string Text;

  // The text alone.
  std::string Message() const override { return Text; }
  // "code: text".
  std::string String() const { return Code + ": " + Text; }
  // 404, 403, 401, 422 for the known codes, 500 for any other.
  int Status() const;

  // JSON form {"Code": ..., "Text": ...}, as the error envelope carries it.
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("Code", ""), self.Code);
    v(fields::Named("Text", ""), self.Text);
  }
};

// The HTTP status of a code.
int errorStatus(std::string_view code);

// A domain error with the text formatted from format and args.
template <class... A>
errs::Error NewError(std::string_view code, std::string_view format, const A&... args) {
  std::string text = sizeof...(A) == 0 ? std::string(format) : strs::Format(format, args...);
  return errs::Error(std::make_shared<Error>(ErrorCode(code), std::move(text)));
}
template <class... A>
errs::Error NewInvalidError(std::string_view format, const A&... args) {
  return NewError(CodeInvalid, format, args...);
}

// The shared "not_found" error with the text "Объект не найден".
extern const errs::Error ErrNotFound;

// Maps an error to a domain error: a domain error itself, the no-rows error
// to ErrNotFound, anything else to null.
errs::Error NewErrorFromErr(const errs::Error& err);

}  // namespace schema
