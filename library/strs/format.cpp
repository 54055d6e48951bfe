// The printf-style formatter: %v %s %d %q and %%, with the mistakes shown
// in the text; and arguments joined.
#include "library/strs/strs.hpp"
#include "library/strs/strs_internal.hpp"

namespace strs {

using detail::appendFloat;
using detail::appendInt;
using detail::appendUint;

namespace {

// These names appear before the equals sign in the mistake texts, as in %!d(string=abc).
const char* kindName(Arg::Kind k) {
  switch (k) {
    case Arg::Kind::Text: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Null: return "<nil>";
    case Arg::Kind::Error: return "error";
    case Arg::Kind::Stringer: return "value";
    case Arg::Kind::Duration: return "time.Duration";
  }
  return "value";
}

}  // namespace

// Reads just the member that the constructor for this kind filled; the others keep their defaults.
// A bool lives in i_ as 0 or 1 and a duration as its count of nanoseconds. A new kind needs a case
// here and one in kindName.
void Arg::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::Text: out.append(text_); break;
    case Kind::Int: appendInt(out, i_); break;
    case Kind::Uint: appendUint(out, u_); break;
    case Kind::Float: appendFloat(out, f_); break;
    case Kind::Bool: out += i_ ? "true" : "false"; break;
    case Kind::Null: out += "<nil>"; break;
    case Kind::Error: out += err_->Message(); break;
    // obj_ has lost its type; str_ was made for that type by the constructor and casts it back, so
    // the object must still be alive here.
    case Kind::Stringer: out += str_(obj_); break;
    case Kind::Duration: out += DurationString(std::chrono::nanoseconds(i_)); break;
  }
}

std::string Arg::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

// Tries the verb against the kind of the value and returns as soon as it fits; a mismatch breaks
// out of the switch to the shared mistake text at the end.
void AppendVerb(std::string& out, char verb, const Arg& a) {
  switch (verb) {
    case 'v':
      a.AppendTo(out);
      return;
    case 's':
      if (a.kind_ == Arg::Kind::Text || a.kind_ == Arg::Kind::Error || a.kind_ == Arg::Kind::Stringer ||
          a.kind_ == Arg::Kind::Duration) {
        a.AppendTo(out);
        return;
      }
      break;
    // A duration prints here as its raw nanosecond count: 15ms gives 15000000, where %v gives
    // 15ms.
    case 'd':
      if (a.kind_ == Arg::Kind::Int || a.kind_ == Arg::Kind::Duration) {
        appendInt(out, a.i_);
        return;
      }
      if (a.kind_ == Arg::Kind::Uint) {
        appendUint(out, a.u_);
        return;
      }
      break;
    // Durations are not quoted: %q with 15ms gives %!q(time.Duration=15ms).
    case 'q':
      if (a.kind_ == Arg::Kind::Text || a.kind_ == Arg::Kind::Error || a.kind_ == Arg::Kind::Stringer) {
        AppendQuote(out, a.String());
        return;
      }
      break;
    default:
      break;
  }
  // A verb that does not fit its value shows both, so the mistake is visible
// in the line: %!d(string=abc).
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  // A null has no value to show after a kind name, so %d gives %!d(<nil>).
  if (a.kind_ == Arg::Kind::Null) {
    out += "<nil>";
  } else {
    out += kindName(a.kind_);
    out.push_back('=');
    a.AppendTo(out);
  }
  out.push_back(')');
}

void AppendFormat(std::string& out, std::string_view format, Args args) {
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Flags and width are accepted and ignored.
    while (i < format.size() && (format[i] == '+' || format[i] == '-' || format[i] == '#' || format[i] == ' ' ||
                                 format[i] == '0' || (format[i] >= '1' && format[i] <= '9') || format[i] == '.')) {
      // So %-5d with 7 gives a plain 7.
      i++;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // %% takes no argument, so argi stays where it is.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb does not fit it, which keeps later verbs paired
    // with their own arguments.
    AppendVerb(out, verb, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += kindName(args[k].kind());
      out.push_back('=');
      args[k].AppendTo(out);
    }
    out.push_back(')');
  }
}

std::string Sprintf(std::string_view format, Args args) {
  std::string out;
  AppendFormat(out, format, args);
  return out;
}

void AppendJoin(std::string& out, Args args) {
  for (size_t k = 0; k < args.size(); k++) {
    // The k > 0 test comes first because args[k - 1] does not exist for the first argument.
    if (k > 0 && !args[k].IsText() && !args[k - 1].IsText()) out.push_back(' ');
    args[k].AppendTo(out);
  }
}

std::string Sprint(Args args) {
  std::string out;
  AppendJoin(out, args);
  return out;
}

}  // namespace strs
