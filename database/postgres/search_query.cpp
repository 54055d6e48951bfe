/*
 * Parses search box text into to_tsquery operands and renders marked snippets as HTML. A query is
 * first sanitized, then split into terms, then gathered into groups of alternatives and a list of
 * exclusions, from which the output strings are built. The order matters: the splitter relies on
 * the space being the sole separator besides the double quote, and the quoting relies on
 * apostrophes and backslashes being gone.
 */
#include "database/postgres/search_query.hpp"

#include "library/strs/utf8.hpp"

#include <cstdint>
#include <vector>

namespace postgres {

namespace {

// Takes a code point, not a byte. The range 0x7F to 0xA0 covers DEL, the C1 controls and the
// no-break space.
bool isSpace(uint32_t cp) {
  return cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// The query as valid UTF-8 with every kind of white space, control
// character and invalid byte as one ASCII space, and quote marks that
// to_tsquery would read (apostrophe, backslash) as spaces too: the text
// parser splits words there anyway.
std::string sanitize(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size();) {
    uint32_t cp = 0;
    size_t n = strs::DecodeUTF8(q, i, cp);
    // Zero means no valid sequence starts here. Stepping by a single byte lets decoding resume at
    // the next one, so each bad byte becomes its own space.
    if (n == 0) {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (isSpace(cp) || cp == '\'' || cp == '\\') {
      out.push_back(' ');
    } else {
      out.append(q.substr(i, n));
    }
    i += n;
  }
  return out;
}

struct term {
  std::string text;
  bool negated = false;
  bool phrase = false;
  bool orBefore = false;  // an OR stands between this term and the one before
};

// Adds quotes without escaping, so the text must already have passed through sanitize.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

tsQueryParts parseSearchQuery(std::string_view raw) {
  std::string q = sanitize(raw);
  std::vector<term> terms;
  bool pendingOr = false;
  size_t i = 0;
  while (i < q.size()) {
    if (q[i] == ' ') {
      ++i;
      continue;
    }
    bool negated = false;
    // A minus excludes only when something follows it directly. In "- lone" it is an ordinary term
    // with the text "-".
    if (q[i] == '-' && i + 1 < q.size() && q[i + 1] != ' ') {
      negated = true;
      ++i;
    }
    term t;
    t.negated = negated;
    if (q[i] == '"') {
      size_t end = q.find('"', i + 1);
      // An unclosed quote runs to the end of the query.
      if (end == std::string::npos) end = q.size();
      t.text = trimmed(std::string_view(q).substr(i + 1, end - i - 1));
      t.phrase = true;
      i = end < q.size() ? end + 1 : end;
    } else {
      // A quote also ends a word, so ab"c d" gives the word ab and the phrase c d.
      size_t end = q.find_first_of(" \"", i);
      if (end == std::string::npos) end = q.size();
      t.text = q.substr(i, end - i);
      i = end;
      if (!negated && t.text == "OR") {
        // Only upper-case OR is an operator, and a leading one is dropped because it has no left
        // side.
        pendingOr = !terms.empty();
        continue;
      }
    }
    // Empty phrases such as "" vanish here, and a pending OR carries over to the next term.
    if (t.text.empty()) continue;
    t.orBefore = pendingOr;
    pendingOr = false;
    terms.push_back(std::move(t));
  }

  // Groups of alternatives, all of which must match, and the exclusions.
  std::vector<std::vector<const term*>> groups;
  std::vector<const term*> excluded;
  const term* prev = nullptr;
  for (const auto& t : terms) {
    if (t.negated) {
      excluded.push_back(&t);
    } else if (t.orBefore && prev && !prev->negated) {
      groups.back().push_back(&t);
    } else {
      groups.push_back({&t});
    }
    prev = &t;
  }

  tsQueryParts out;
  out.positive = !groups.empty();
  for (const auto& g : groups) {
    for (const term* t : g) {
      if (!out.fuzzy.empty()) out.fuzzy.push_back(' ');
      out.fuzzy += t->text;
    }
  }

  // The last word typed is still being typed unless white space follows it.
  const term* last = nullptr;
  // The final quote is checked separately because an empty phrase leaves no term: in cat "" the
  // last term is still cat, yet it is finished.
  if (!terms.empty() && !terms.back().negated && !terms.back().phrase && !q.empty() && q.back() != ' ' &&
      q.back() != '"') {
    last = &terms.back();
  }

  auto group = [](const std::vector<const term*>& g, const term* skip) {
    std::string s;
    size_t n = 0;
    for (const term* t : g) {
      if (t == skip) continue;
      if (n++ > 0) s += " | ";
      s += quoted(t->text);
    }
    // The parentheses are needed because & binds tighter than | in to_tsquery.
    return n > 1 ? "( " + s + " )" : s;
  };
  auto append = [&](std::string part) {
    if (part.empty()) return;
    if (!out.terms.empty()) out.terms += " & ";
    out.terms += part;
  };
  // The last word's group is held back from the terms. For "a cat OR dog", terms is 'a',
  // alternatives is 'cat' and last is 'dog'.
  size_t whole = last ? groups.size() - 1 : groups.size();
  for (size_t k = 0; k < whole; ++k) append(group(groups[k], nullptr));
  for (const term* t : excluded) append("!" + quoted(t->text));
  if (last) {
    out.alternatives = group(groups.back(), last);
    out.last = quoted(last->text);
  }
  return out;
}

std::string snippetHTML(std::string_view marked) {
  std::string out;
  out.reserve(marked.size() + 32);
  bool open = false;
  bool space = false;
  // Going byte by byte keeps UTF-8 intact, since the bytes of multi-byte characters are all above
  // the ASCII values handled here.
  for (char ch : marked) {
    // Tags removed from the text leave runs of white space behind.
    bool isSpace = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
    if (isSpace && space) continue;
    // A marker resets this flag, so a space before a marker and one after it are both kept.
    space = isSpace;
    switch (ch) {
      case kMarkStart:
        // A repeated start or a stray stop writes nothing, so the tags stay balanced and never
        // nest.
        if (!open) out += "<mark>";
        open = true;
        break;
      case kMarkStop:
        if (open) out += "</mark>";
        open = false;
        break;
      case '&': out += "&amp;"; break;
      case '<':
      case kLessThan: out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n':
      case '\r': out.push_back(' '); break;
      default: out.push_back(ch);
    }
  }
  // Closes a mark whose stop marker never came.
  if (open) out += "</mark>";
  return out;
}

}  // namespace postgres
