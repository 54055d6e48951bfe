#pragma once
// The words typed into a search box, turned into the operands of the
// database's search_tsquery function, and the snippet text of the search
// statements turned into safe HTML.
#include <string>
#include <string_view>

namespace postgres {

// A query in to_tsquery syntax, in three parts that search_tsquery joins as
// terms AND (alternatives OR last OR last as a prefix). Every operand is
// quoted and holds no quote or backslash, so any input gives valid syntax;
// the database stems the operands.
struct tsQueryParts {
  std::string terms;
  std::string alternatives;
  std::string last;
  // The positive words for the trigram fallback, separated by spaces.
  std::string fuzzy;
  // Some word that is not excluded: without one nothing is searched.
  bool positive = false;
};

// The syntax of a search box: every word must match; "a quoted phrase"
// matches as a phrase; OR between two terms matches either; -word and
// -"phrase" exclude; the last word, unless the query ends in white space,
// also matches as the prefix of a word. Control characters and bytes that
// are not UTF-8 count as white space; quotes and backslashes as separators.
tsQueryParts parseSearchQuery(std::string_view query);

// The markers the search statements put around matched words. Both are
// control characters, which the database turns into spaces in every text it
// hands to the snippets, so that no author text can forge one.
inline constexpr char kMarkStart = '\x01';
inline constexpr char kMarkStop = '\x02';
// Stands for "<" in the text handed to the snippets.
inline constexpr char kLessThan = '\x03';

// HTML for a snippet: markers become <mark> and </mark>, kLessThan "&lt;", every other
// character that means something in HTML is escaped, and each run of white
// space is one space.
std::string snippetHTML(std::string_view marked);

}  // namespace postgres
