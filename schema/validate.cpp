/*
 * Refuses a text that holds a NUL and an id above MaxArticleId; 0, negative ids and the limit
 * itself pass.
 */
#include "schema/validate.hpp"

#include "schema/error.hpp"

namespace schema {

errs::Error CheckText(std::string_view field, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return {};
  return NewInvalidError("%v contains a NUL character", field);
}

errs::Error CheckArticleId(int64_t id) {
  if (id <= MaxArticleId) return {};
  return NewInvalidError("article id %v is too large (at most %v)", id, MaxArticleId);
}

}  // namespace schema
