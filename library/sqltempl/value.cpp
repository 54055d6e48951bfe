// The values a template sees: truth, printed form, type names, fields.
#include "library/sqltempl/value.hpp"

#include <string>

namespace sqltempl {

// A reference counts as true whatever it points to, so an optional holding 0 passes an if while a
// plain 0 does not. An optional list is not wrapped in a reference, so an empty one is false.
bool Value::Truth() const {
  switch (kind) {
    case Kind::Invalid:
    case Kind::Null:
      return false;
    case Kind::Bool:
      return b;
    case Kind::Int:
      return i != 0;
    case Kind::String:
      return !s.empty();
    case Kind::List:
      return !elems.empty();
    case Kind::Ref:
    case Kind::Record:
    case Kind::Other:
      return true;
  }
  return false;
}

// Prints references as their target and adds no SQL quoting to texts.
void Value::AppendTo(std::string& out) const {
  switch (kind) {
    case Kind::Invalid:
      out += "<no value>";
      return;
    case Kind::Null:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += b ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(i);
      return;
    case Kind::String:
    case Kind::Other:
      out += s;
      return;
    case Kind::Ref:
      elems[0].AppendTo(out);
      return;
    case Kind::List:
    case Kind::Record:
      // Elements are separated by spaces, as in [1 2]; a record prints its values in braces
      // without field names.
      out.push_back(kind == Kind::List ? '[' : '{');
      for (size_t k = 0; k < elems.size(); ++k) {
        if (k) out.push_back(' ');
        elems[k].AppendTo(out);
      }
      out.push_back(kind == Kind::List ? ']' : '}');
      return;
  }
}

// Each reference level adds a star, so a reference to an int reads "*int".
std::string Value::TypeName() const {
  switch (kind) {
    case Kind::Invalid: return "invalid";
    case Kind::Null: return "nil pointer";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Ref: return "*" + elems[0].TypeName();
    case Kind::Record: return "record";
    case Kind::Other: return "value";
  }
  return "?";
}

// The pointer refers into this value's own tree, so it must not outlive it.
const Value* Value::Field(std::string_view name) const {
  const Value* v = this;
  while (v->kind == Kind::Ref) v = &v->elems[0];
  // A null reference also ends here, so .Inner.CategoryIds finds no field when Inner is null.
  if (v->kind != Kind::Record) return nullptr;
  // The last field of a name wins, as with embedded records.
  for (size_t k = v->names.size(); k-- > 0;) {
    if (v->names[k] == name) return &v->elems[k];
  }
  return nullptr;
}

}  // namespace sqltempl
