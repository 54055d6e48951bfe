/*
 * Checks the query parser and the snippet renderer with tables of inputs and exact expected
 * outputs, without a database. Each table row is traced by its input, so a failure names the case
 * that broke.
 */
#include "database/postgres/search_query.hpp"

#include <gtest/gtest.h>

namespace postgres {
namespace {

// Compares all the parts of the parsed query, since moving a word from one part to another changes
// how it matches. A trailing space, for instance, moves 'printer' from last to terms.
TEST(ParseSearchQuery, Syntax) {
  struct tc {
    std::string query, terms, alternatives, last, fuzzy;
    // Rows may leave this out; those with nothing but exclusions, operators or separators set it
    // to false.
    bool positive = true;
  };
  // For "it's a\b" the apostrophe and backslash become spaces, which leaves it, s, a and b: three
  // finished words in terms, and b in last.
  const std::vector<tc> cases = {
      {"printer", "", "", "'printer'", "printer"},
      {"printer ", "'printer'", "", "", "printer"},
      {"настройка принт", "'настройка'", "", "'принт'", "настройка принт"},
      {"\"printer settings\"", "'printer settings'", "", "", "printer settings"},
      {"\"unclosed phrase", "'unclosed phrase'", "", "", "unclosed phrase"},
      {"cat OR dog", "", "'cat'", "'dog'", "cat dog"},
      {"cat OR dog ", "( 'cat' | 'dog' )", "", "", "cat dog"},
      {"a cat OR dog OR \"big fish\" z", "'a' & ( 'cat' | 'dog' | 'big fish' )", "", "'z'", "a cat dog big fish z"},
      {"printer -laser", "'printer' & !'laser'", "", "", "printer"},
      {"printer -\"laser jet\"", "'printer' & !'laser jet'", "", "", "printer"},
      {"-laser", "!'laser'", "", "", "", false},
      {"OR", "", "", "", "", false},
      {"or", "", "", "'or'", "or"},
      {"OR cat OR", "", "", "'cat'", "cat"},
      {"-cat OR dog", "!'cat'", "", "'dog'", "dog"},
      // Quotes and backslashes never reach the operands; the rest is literal
      // inside a quoted operand.
      {"it's a\\b", "'it' & 's' & 'a'", "", "'b'", "it s a b"},
      {"a&b|!c:*()", "", "", "'a&b|!c:*()'", "a&b|!c:*()"},
      {"\x01\x7f\t\n", "", "", "", "", false},
      {"bad\xff\xfe utf8\xc0\x80", "'bad' & 'utf8'", "", "", "bad utf8"},
      {"\xed\xa0\x80surrogate", "", "", "'surrogate'", "surrogate"},
      {"emoji 😀", "'emoji'", "", "'😀'", "emoji 😀"},
      {"nbsp\xc2\xa0word", "'nbsp'", "", "'word'", "nbsp word"},
      {"- lone", "'-'", "", "'lone'", "- lone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = parseSearchQuery(c.query);
    EXPECT_EQ(p.terms, c.terms);
    EXPECT_EQ(p.alternatives, c.alternatives);
    EXPECT_EQ(p.last, c.last);
    EXPECT_EQ(p.fuzzy, c.fuzzy);
    EXPECT_EQ(p.positive, c.positive);
    // Holds for every row whatever its expected strings, so a newly added case is checked for
    // quoting too.
    for (const auto* s : {&p.terms, &p.alternatives, &p.last}) {
      // Quotes only around operands: an even count, no backslash at all.
      EXPECT_EQ(std::count(s->begin(), s->end(), '\'') % 2, 0);
      EXPECT_EQ(s->find('\\'), std::string::npos);
    }
  }
}

// Covers markup in the source text, unbalanced markers and runs of white space, including those
// next to a marker.
TEST(SnippetHTML, EscapesEverythingButTheMarkers) {
  struct tc {
    std::string in, want;
  };
  // Some literals are split after a marker because a hex escape takes in all hex digits that
  // follow: "\x01alert" would read the a as part of the escape.
  const std::vector<tc> cases = {
      {"plain \x01word\x02 text", "plain <mark>word</mark> text"},
      {"<script>alert('x')</script> & \"q\"", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"},
      {"<img src=x onerror=\x01" "alert\x02(1)>", "&lt;img src=x onerror=<mark>alert</mark>(1)&gt;"},
      {"<mark>fake</mark> \x01real\x02", "&lt;mark&gt;fake&lt;/mark&gt; <mark>real</mark>"},
      // Unbalanced markers never leave an open or stray tag.
      {"\x02" "a\x01\x01" "b", "a<mark>b</mark>"},
      {"привет \x01мир\x02", "привет <mark>мир</mark>"},
      {"a  \n\t b \x01 c\x02", "a b <mark> c</mark>"},
      {"\x03" "b> \x01x\x02", "&lt;b&gt; <mark>x</mark>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(snippetHTML(c.in), c.want);
  }
}

}  // namespace
}  // namespace postgres
