#pragma once
// Work that must happen however a scope is left: a return, an early return or
// an exception.
#include <utility>

namespace scope {

// Runs fn when destroyed: scope::Exit rollback{[&] { (void)tx.Rollback(); }};
// fn must not throw.
template <class F>
class [[nodiscard]] Exit {
 public:
  explicit Exit(F fn) : fn_(std::move(fn)) {}
  Exit(const Exit&) = delete;
  Exit& operator=(const Exit&) = delete;
  ~Exit() { fn_(); }

 private:
  F fn_;
};

}  // namespace scope
