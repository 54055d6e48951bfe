// Execution of a parsed template against a value.
#include "library/sqltempl/template.hpp"
#include "library/strs/strs.hpp"

namespace sqltempl {

// Walks a node tree and appends the result to out_. It keeps just references, so the template and
// the output string must outlive it. Errors go up through return values and end the walk at once.
class executor {
 public:
  executor(const Template& t, std::string& out) : t_(t), out_(out) {}

  // Recurses once per nested if with the same dot. Text already appended stays in the output when
  // a later node fails.
  errs::Error Walk(const std::vector<Node>& nodes, const Value& dot) {
    for (const auto& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text:
          out_ += n.text;
          break;
        case Node::Kind::Action: {
          auto [v, err] = evalPipe(n.pipe, dot, n.line);
          if (err) return err;
          v.AppendTo(out_);
          break;
        }
        case Node::Kind::If: {
          auto [v, err] = evalPipe(n.pipe, dot, n.line);
          if (err) return err;
          if (auto e = Walk(v.Truth() ? n.then : n.otherwise, dot)) return e;
          break;
        }
      }
    }
    return {};
  }

 private:
  errs::Error fail(int line, std::string_view at, std::string_view msg) const {
    return strs::Errorf("template: %s:%d: executing %q at <%s>: %s", t_.name_, line, t_.name_, at, msg);
  }

  // Runs the commands left to right, feeding each result to the next; in ".Name | f" f receives
  // the value of .Name.
  errs::Result<Value> evalPipe(const Pipeline& p, const Value& dot, int line) {
    Value last;
    bool haveLast = false;
    for (const auto& cmd : p.cmds) {
      auto [v, err] = evalCommand(cmd, dot, line, haveLast ? &last : nullptr);
      if (err) return {{}, err};
      last = std::move(v);
      haveLast = true;
    }
    return {std::move(last), {}};
  }

  // A command without a function has exactly one operand, which the parser guarantees, so args[0]
  // exists.
  errs::Result<Value> evalCommand(const Command& cmd, const Value& dot, int line, const Value* piped) {
    if (cmd.func.empty()) return evalOperand(cmd.args[0], dot, line);
    std::vector<Value> args;
    args.reserve(cmd.args.size() + 1);
    for (const auto& a : cmd.args) {
      auto [v, err] = evalOperand(a, dot, line);
      if (err) return {{}, err};
      args.push_back(std::move(v));
    }
    // The piped value goes last: "x | f 1" calls f with 1 and x.
    if (piped) args.push_back(*piped);
    // Not checked for a miss, because the parser refuses names absent from this map; an entry must
    // not be removed while the template is in use.
    auto it = t_.funcs_->find(cmd.func);
    auto [v, err] = it->second(args);
    if (err) return {{}, fail(line, cmd.func, strs::Format("error calling %s: %v", cmd.func, err))};
    return {std::move(v), {}};
  }

  errs::Result<Value> evalOperand(const Operand& op, const Value& dot, int line) {
    switch (op.kind) {
      case Operand::Kind::Literal:
        return {op.literal, {}};
      case Operand::Kind::Sub:
        return evalPipe(*op.sub, dot, line);
      case Operand::Kind::Field: {
        // v moves one name down the path per round, pointing into the data without copying. An
        // empty path, written ".", yields dot itself.
        const Value* v = &dot;
        for (const auto& name : op.path) {
          const Value* base = v;
          while (base->kind == Value::Kind::Ref) base = &base->elems[0];
          // Tested after references are followed, so a reference to null is reported as null and
          // not as a missing field.
          if (base->kind == Value::Kind::Null) return {{}, fail(line, op.text, "nil pointer evaluating " + op.text)};
          const Value* f = base->Field(name);
          if (!f) {
            return {{}, fail(line, op.text, "can't evaluate field " + name + " in type " + base->TypeName())};
          }
          v = f;
        }
        // The last value is returned as found, so it may still be a reference.
        return {*v, {}};
      }
    }
    return {{}, {}};
  }

  const Template& t_;
  std::string& out_;
};

// A fresh executor per call and a const template mean one parsed template can serve many
// executions.
errs::Error Template::Execute(std::string& out, const Value& data) const {
  executor e(*this, out);
  return e.Walk(root_, data);
}

}  // namespace sqltempl
