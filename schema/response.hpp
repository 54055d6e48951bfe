#pragma once
// The envelopes the API answers in. Data is encoded when the envelope is
// made, so one envelope type serves every payload.
#include <memory>
#include <string_view>

#include "library/errs/errs.hpp"
#include "library/fields/fields.hpp"
#include "library/json/json.hpp"
#include "schema/error.hpp"

namespace schema {

// The full envelope: "OK", "Error", "Ping", "Data", always all four.
struct Response {
  bool OK = false;
  std::shared_ptr<const schema::Error> Error;
  bool Ping = false;  // nothing sets it; peers still expect the key
  json::RawValue Data;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named;
    v(Named("OK", ""), self.OK);
    v(Named("Error", ""), self.Error);
    v(Named("Ping", ""), self.Ping);
    v(Named("Data", ""), self.Data);
  }
};

// The short envelope: "OK" and "Data". Despite the name it carries the
// successful answers of the create and read calls.
struct FailResponse {
  bool OK = false;
  json::RawValue Data;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named;
    v(Named("OK", ""), self.OK);
    v(Named("Data", ""), self.Data);
  }
};

// An object with one key, as in {"Article": {...}}. It refers to the value,
// so encode it while the value lives (the constructors below do at once).
template <class T>
struct Keyed {
  std::string_view Key;
  const T& Value;
};

template <class T>
void JsonEncode(json::Writer& w, const Keyed<T>& k) {
  w.BeginObject();
  w.Key(k.Key);
  json::Encode(w, k.Value);
  w.EndObject();
}

template <class T>
Response NewResponse(const T& data) {
  Response r;
  r.OK = true;
  r.Data.text = json::Marshal(data);
  return r;
}

template <class T>
FailResponse NewOKResponse(const T& data) {
  FailResponse r;
  r.OK = true;
  r.Data.text = json::Marshal(data);
  return r;
}

inline Response NewEmptyResponse() {
  Response r;
  r.OK = true;
  return r;
}

// "Error" is null when domainError is not a domain Error.
inline Response NewErrorResponse(const errs::Error& domainError) {
  Response r;
  r.Error = std::dynamic_pointer_cast<const schema::Error>(domainError.Ptr());
  return r;
}

}  // namespace schema
