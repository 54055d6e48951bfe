#pragma once
// Templates: a least-recently-used cache of parsed SQL templates keyed by the
// template text, and the functions every template may call.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "library/errs/errs.hpp"
#include "library/sqltempl/template.hpp"
#include "library/sqltempl/value.hpp"

namespace sqltempl {

using TemplatePtr = std::shared_ptr<const Template>;

// A least-recently-used map from text to parsed template. Not locked.
class LRU {
 public:
  explicit LRU(size_t room) : room_(room) {}
  // A hit moves the entry to the front.
  TemplatePtr Get(std::string_view key);
  // Adds or replaces; evicts the least recently used entry when full.
  void Add(std::string_view key, TemplatePtr value);
  bool Contains(std::string_view key) const { return index_.count(key) > 0; }
  size_t Len() const { return items_.size(); }
  size_t Room() const { return room_; }

 private:
  using Item = std::pair<std::string, TemplatePtr>;
  size_t room_;
  std::list<Item> items_;  // most recent first
  std::unordered_map<std::string_view, std::list<Item>::iterator> index_;
};

class Templates {
 public:
  // cacheSize 0 means 1024; a negative size fails with "must provide a positive size".
  static errs::Result<std::shared_ptr<Templates>> New(int64_t cacheSize);

  // The parsed template of text, from the cache or parsed now. Parse errors
  // are not cached.
  errs::Result<TemplatePtr> Get(std::string_view text);

  // The SQL text of templ for data (a record with a field table, or any value
  // ToValue accepts).
  template <class T>
  errs::Result<std::string> Exec(std::string_view templ, const T& data) {
    return ExecValue(templ, ToValue(data));
  }
  errs::Result<std::string> ExecValue(std::string_view templ, const Value& data);

  // Functions every template parsed by this cache may call.
  FuncMap Functions;

  // Cache inspection (tests).
  bool Cached(std::string_view text);
  size_t Len();

  explicit Templates(size_t room);

 private:
  LRU lru_;
  std::mutex mu_;
};

// The function table: deref, values_int64, values_int, values_bool, values_string.
FuncMap DefaultFunctions();

}  // namespace sqltempl
