#pragma once
// Rows: filling records and single values from result rows, and the row cursor.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "database/db/values.hpp"
#include "library/errs/errs.hpp"
#include "library/fields/fields.hpp"

namespace db {

// A complete statement result, as the client delivers it.
class ResultSet {
 public:
  virtual ~ResultSet() = default;
  virtual int Rows() const = 0;
  virtual int Columns() const = 0;
  virtual std::string_view ColumnName(int col) const = 0;
  virtual Cell At(int row, int col) const = 0;
  // Rows affected by a command ("UPDATE 3" gives 3).
  virtual int64_t Affected() const = 0;
};
using ResultPtr = std::shared_ptr<const ResultSet>;

using fields::isShared;

// Which field of R receives each column: the last field visited with that
// column name, among the fields a cell can fill; -1 for none (skipped).
template <class R>
  requires fields::Record<R>
std::vector<int> FieldPlan(const ResultSet& rs) {
  std::vector<int> plan(static_cast<size_t>(rs.Columns()), -1);
  int idx = 0;
  R probe{};
  R::Fields(probe, [&](const fields::Info& f, auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    int me = idx++;
    if constexpr (Scannable<V>) {
      if (f.column.empty()) return;
      for (int c = 0; c < rs.Columns(); ++c) {
        if (rs.ColumnName(c) == f.column) plan[static_cast<size_t>(c)] = me;
      }
    }
  });
  return plan;
}

errs::Error wrongColumnCount(int have);

// Fills dst from one row: a record by column names (with a plan from
// FieldPlan), a single value from the row's only column.
template <class T>
errs::Error FillRow(const ResultSet& rs, int row, const std::vector<int>& plan, T& dst) {
  if constexpr (isShared<T>::value) {
    if (!dst) dst = std::make_shared<typename T::element_type>();
    return FillRow(rs, row, plan, *dst);
  } else if constexpr (fields::Record<T> && !Scannable<T>) {
    errs::Error err;
    int idx = 0;
    T::Fields(dst, [&](const fields::Info&, auto& value) {
      using V = std::remove_cvref_t<decltype(value)>;
      int me = idx++;
      if constexpr (Scannable<V>) {
        if (err) return;
        for (size_t c = 0; c < plan.size(); ++c) {
          if (plan[c] == me) {
            if (auto e = Scan(rs.At(row, static_cast<int>(c)), value)) err = e;
          }
        }
      }
    });
    return err;
  } else {
    static_assert(Scannable<T>, "a destination must be a record or a single value");
    if (rs.Columns() != 1) return wrongColumnCount(rs.Columns());
    return Scan(rs.At(row, 0), dst);
  }
}

template <class T> struct recordOf { using type = T; };
template <class T> struct recordOf<std::shared_ptr<T>> { using type = T; };

template <class T>
std::vector<int> PlanFor(const ResultSet& rs) {
  using R = typename recordOf<T>::type;
  if constexpr (fields::Record<R> && !Scannable<R>) {
    return FieldPlan<R>(rs);
  } else {
    return {};
  }
}

// The row cursor: Next moves to the following row (the first call to the
// first); Scan fills from the current row. The whole result is in memory, so
// Close only lets it go.
class Rows {
 public:
  Rows() = default;
  explicit Rows(ResultPtr rs) : rs_(std::move(rs)) {}

  bool Next() {
    if (!rs_ || closed_) return false;
    if (row_ + 1 >= rs_->Rows()) {
      row_ = rs_->Rows();
      return false;
    }
    ++row_;
    return true;
  }

  // A record by column names, or a single value from the only column.
  template <class T>
  errs::Error Scan(T& dst) {
    if (auto err = current()) return err;
    if (planType_ != &typeid(T)) {
      plan_ = PlanFor<T>(*rs_);
      planType_ = &typeid(T);
    }
    return FillRow(*rs_, row_, plan_, dst);
  }

  // One destination per column, in column order.
  template <class... T>
  errs::Error ScanValues(T&... dst) {
    if (auto err = current()) return err;
    if (rs_->Columns() != static_cast<int>(sizeof...(T))) return wrongColumnCount(rs_->Columns());
    errs::Error err;
    int col = 0;
    ((err ? void() : void(err = db::Scan(rs_->At(row_, col++), dst))), ...);
    return err;
  }

  std::vector<std::string> Columns() const;
  // The error that ended the walk; results arrive whole, so none.
  errs::Error Err() const { return {}; }
  errs::Error Close() {
    closed_ = true;
    rs_.reset();
    return {};
  }
  const ResultSet* Result() const { return rs_.get(); }
  // The whole result, shared: for readers that keep views into it.
  ResultPtr Share() const { return rs_; }

 private:
  errs::Error current() const;
  ResultPtr rs_;
  int row_ = -1;
  bool closed_ = false;
  std::vector<int> plan_;
  const std::type_info* planType_ = nullptr;
};

}  // namespace db
