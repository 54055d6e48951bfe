#pragma once
// A small text template language for SQL: literal text, {{ if }} / {{ else }}
// / {{ end }} sections, field references (.Field, .A.B, .), function calls
// with arguments, parenthesised calls, pipes, and the "{{- " / " -}}" trim
// markers. Parsed once, executed any number of times, from many threads.
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/errs/errs.hpp"
#include "library/sqltempl/value.hpp"

namespace sqltempl {

using Func = std::function<errs::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

struct Pipeline;

struct Operand {
  enum class Kind { Field, Literal, Sub };
  Kind kind = Kind::Literal;
  std::vector<std::string> path;  // Field: the names after the dots; empty for "."
  Value literal;
  std::shared_ptr<Pipeline> sub;
  std::string text;  // as written, for error messages
};

struct Command {
  std::string func;  // empty: the command is the single operand in args
  std::vector<Operand> args;
};

struct Pipeline {
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind { Text, Action, If };
  Kind kind = Kind::Text;
  std::string text;
  Pipeline pipe;
  std::vector<Node> then;
  std::vector<Node> otherwise;
  int line = 1;
};

class Template {
 public:
  // Parses text; functions are looked up in funcs, which must outlive the template.
  static errs::Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text,
                                                            const FuncMap* funcs);
  // Appends the output for data to out.
  errs::Error Execute(std::string& out, const Value& data) const;

 private:
  std::string name_;
  std::vector<Node> root_;
  const FuncMap* funcs_ = nullptr;
  friend class parser;
  friend class executor;
};

}  // namespace sqltempl
