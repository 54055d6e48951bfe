/*
 * Turns template text and data into SQL, reusing parsed templates while they stay in a bounded
 * cache. ExecValue takes the parsed template from Get, which finds it in the LRU or parses it, and
 * then executes it with no lock held. One mutex guards the LRU in Get, Cached and Len.
 * DefaultFunctions fills the table that Get hands to the parser, and its values_ entries render
 * lists and flags as SQL text.
 */
#include "library/sqltempl/sqltempl.hpp"

#include "library/strs/strs.hpp"

namespace sqltempl {

TemplatePtr LRU::Get(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without moving it, so the iterator and the key view held in index_
  // stay valid.
  items_.splice(items_.begin(), items_, it->second);
  return it->second->second;
}

void LRU::Add(std::string_view key, TemplatePtr value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    // The stored key string stays in place, because the index key is a view into it.
    it->second->second = std::move(value);
    items_.splice(items_.begin(), items_, it->second);
    return;
  }
  // The empty check covers a room of 0, where the first Add has nothing to evict; such a cache
  // holds one entry.
  if (items_.size() >= room_ && !items_.empty()) {
    // Erase from the index first: its key views the string that pop_back destroys.
    index_.erase(items_.back().first);
    items_.pop_back();
  }
  items_.emplace_front(std::string(key), std::move(value));
  // Index the string owned by the list node, not the caller's key, which may not outlive this
  // call.
  index_.emplace(items_.front().first, items_.begin());
}

Templates::Templates(size_t room) : Functions(DefaultFunctions()), lru_(room) {}

errs::Result<std::shared_ptr<Templates>> Templates::New(int64_t cacheSize) {
  // Must come before the cast to size_t, which would turn -1 into an enormous room.
  if (cacheSize < 0) return {nullptr, errs::New("must provide a positive size")};
  if (cacheSize == 0) cacheSize = 1024;
  return {std::make_shared<Templates>(static_cast<size_t>(cacheSize)), {}};
}

// The result shares ownership, so a later eviction leaves it usable, but it still depends on
// Functions and must not outlive this object. Parsing reads Functions without mu_, so finish
// changing that table before threads share the cache.
errs::Result<TemplatePtr> Templates::Get(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (auto t = lru_.Get(text)) return {t, {}};
  }
  // Parse outside the lock: two threads missing on one text both parse it,
  // and the later insertion replaces the earlier.
  auto [t, err] = Template::Parse("", text, &Functions);
  if (err) return {nullptr, err};
  std::lock_guard lock(mu_);
  lru_.Add(text, t);
  return {t, {}};
}

errs::Result<std::string> Templates::ExecValue(std::string_view templ, const Value& data) {
  auto [t, err] = Get(templ);
  if (err) return {"", err};
  strs::PooledBuffer buf;
  // Output written before a failure is dropped with the buffer.
  if (auto e = t->Execute(*buf, data)) return {"", e};
  return {*buf, {}};
}

// Contains does not reorder entries, so asking leaves the eviction order alone.
bool Templates::Cached(std::string_view text) {
  std::lock_guard lock(mu_);
  return lru_.Contains(text);
}

size_t Templates::Len() {
  std::lock_guard lock(mu_);
  return lru_.Len();
}

namespace {

errs::Error wantOne(std::string_view fn, std::span<const Value> args) {
  if (args.size() != 1) return strs::Errorf("wrong number of args for %s: want 1 got %d", fn, args.size());
  return {};
}

// The result refers into v and is valid only as long as v is.
const Value& skipRefs(const Value& v) {
  const Value* p = &v;
  while (p->kind == Value::Kind::Ref) p = &p->elems[0];
  return *p;
}

// Renders 3, -4, 5 as "(3, -4, 5)" and an empty list as "()". fn appears only in the argument
// count error.
errs::Result<Value> valuesInts(std::string_view fn, std::span<const Value> args) {
  if (auto err = wantOne(fn, args)) return {{}, err};
  const Value& list = args[0];
  // References are not followed here; ToValue already passes a present optional list as a plain
  // List.
  if (list.kind != Value::Kind::List) {
    return {{}, strs::Errorf("wrong type for value; expected list of integers; got %s", list.TypeName())};
  }
  strs::PooledBuffer buf;
  buf->push_back('(');
  for (size_t k = 0; k < list.elems.size(); ++k) {
    const Value& e = list.elems[k];
    if (e.kind != Value::Kind::Int) {
      return {{}, strs::Errorf("wrong type for value; expected integer; got %s", e.TypeName())};
    }
    if (k) buf->append(", ");
    buf->append(std::to_string(e.i));
  }
  buf->push_back(')');
  return {Value::OfString(*buf), {}};
}

}  // namespace

FuncMap DefaultFunctions() {
  FuncMap m;
  m["deref"] = [](std::span<const Value> args) -> errs::Result<Value> {
    if (auto err = wantOne("deref", args)) return {{}, err};
    if (args[0].kind == Value::Kind::Null) return {{}, errs::New("deref of a nil pointer")};
    // Removes one level only: a reference to a reference to 7 comes back as a reference to 7.
    if (args[0].kind == Value::Kind::Ref) return {args[0].elems[0], {}};
    return {args[0], {}};
  };
  m["values_int64"] = [](std::span<const Value> args) { return valuesInts("values_int64", args); };
  m["values_int"] = [](std::span<const Value> args) { return valuesInts("values_int", args); };
  m["values_bool"] = [](std::span<const Value> args) -> errs::Result<Value> {
    if (auto err = wantOne("values_bool", args)) return {{}, err};
    // Looks through every level of reference, while the error below names the type as passed, such
    // as "*int".
    const Value& v = skipRefs(args[0]);
    if (v.kind != Value::Kind::Bool) {
      return {{}, strs::Errorf("wrong type for value; expected bool; got %s", args[0].TypeName())};
    }
    return {Value::OfInt(v.b ? 1 : 0), {}};
  };
  m["values_string"] = [](std::span<const Value> args) -> errs::Result<Value> {
    if (auto err = wantOne("values_string", args)) return {{}, err};
    const Value& list = args[0];
    if (list.kind != Value::Kind::List) {
      return {{}, strs::Errorf("wrong type for value; expected list of texts; got %s", list.TypeName())};
    }
    strs::PooledBuffer buf;
    buf->push_back('(');
    for (size_t k = 0; k < list.elems.size(); ++k) {
      const Value& e = list.elems[k];
      // A value of kind Other, such as a timestamp, is refused although it also carries text.
      if (e.kind != Value::Kind::String) {
        return {{}, strs::Errorf("wrong type for value; expected text; got %s", e.TypeName())};
      }
      if (k) buf->append(", ");
      // An SQL string literal: quotes doubled, so no element can end it early.
      buf->push_back('\'');
      for (char c : e.s) {
        if (c == '\'') buf->push_back('\'');
        buf->push_back(c);
      }
      buf->push_back('\'');
    }
    buf->push_back(')');
    return {Value::OfString(*buf), {}};
  };
  return m;
}

}  // namespace sqltempl
