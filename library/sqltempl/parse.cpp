// Lexing and parsing of a template into its node tree.
#include <algorithm>
#include <charconv>

#include "library/sqltempl/template.hpp"
#include "library/strs/strs.hpp"

namespace sqltempl {

namespace {

// text is the spelling used in messages, or for a String its content with escapes resolved. path
// is filled for Field and num for Number.
struct Token {
  enum class Kind { Ident, Field, Dot, Number, String, LParen, RParen, Pipe };
  Kind kind;
  std::string text;
  std::vector<std::string> path;
  int64_t num = 0;
};

// Plain ASCII tests, so the result does not depend on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Nesting of parentheses and of if blocks; deeper templates are refused
// rather than run the stack out (no SQL of ours comes near it).
constexpr size_t kMaxDepth = 100;

// Builds the node tree in one pass. Run cuts the text into literals and actions, lexAction turns
// an action into tokens, and parsePipeline turns tokens into commands and operands, recursing for
// parentheses. The line count and offset are not reset, so one parser serves one Run. It holds
// views of the name and text, which must stay alive meanwhile.
class parser {
 public:
  parser(std::string_view name, std::string_view text, const FuncMap* funcs)
      : name_(name), text_(text), funcs_(funcs) {}

  // Fills root as it goes, so after an error root may hold the nodes parsed so far.
  errs::Error Run(std::vector<Node>& root) {
    // One open if block. The pointer stays valid because, while the block is open, new nodes go
    // into its own branches and the vector holding the node does not grow.
    struct Frame {
      Node* node;
      bool inElse;
    };
    std::vector<Frame> stack;
    // The list that takes the next node: the open block's current branch, or root outside any
    // block. It has to be asked for again after the stack changes.
    auto current = [&]() -> std::vector<Node>& {
      if (stack.empty()) return root;
      return stack.back().inElse ? stack.back().node->otherwise : stack.back().node->then;
    };
    // Set by lexAction when an action ends in "-}}" and used on the literal that follows it.
    bool trimNext = false;
    size_t pos = 0;
    while (pos <= text_.size()) {
      size_t open = text_.find("{{", pos);
      std::string_view lit = text_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      // The dash trims just when whitespace follows: "{{- 3}}" trims the text before it, while
      // "{{-3}}" is the number -3.
      bool trimLeft = open != std::string_view::npos && open + 3 < text_.size() && text_[open + 2] == '-' &&
                      isSpace(text_[open + 3]);
      if (trimNext) {
        size_t k = 0;
        while (k < lit.size() && isSpace(lit[k])) ++k;
        lit.remove_prefix(k);
      }
      if (trimLeft) {
        while (!lit.empty() && isSpace(lit.back())) lit.remove_suffix(1);
      }
      // A literal that is empty or was trimmed away leaves no node.
      if (!lit.empty()) {
        Node n;
        n.kind = Node::Kind::Text;
        n.text = std::string(lit);
        current().push_back(std::move(n));
      }
      if (open == std::string_view::npos) break;
      // Counted on from the previous action, so that many actions stay linear.
      line_ += static_cast<int>(std::count(text_.begin() + static_cast<long>(counted_),
                                           text_.begin() + static_cast<long>(open), '\n'));
      // line_ now belongs to this "{{". Newlines inside the action are counted with the next one,
      // so an error within a long action names the line it starts on.
      counted_ = open;
      // Skips "{{-" or "{{"; after a dash the whitespace is left for lexAction.
      pos = open + (trimLeft ? 3 : 2);
      std::vector<Token> toks;
      // The end of the action is found by reading tokens and not by searching, so "}}" inside a
      // quoted string does not close it.
      if (auto err = lexAction(pos, toks, trimNext)) return err;

      // The keywords if, else and end count as such in first place; parsePipe refuses them where a
      // function name is expected.
      if (!toks.empty() && toks[0].kind == Token::Kind::Ident && toks[0].text == "if") {
        Node n;
        n.kind = Node::Kind::If;
        n.line = line_;
        std::span<const Token> rest(toks.data() + 1, toks.size() - 1);
        if (rest.empty()) return fail("missing value for if");
        if (auto err = parsePipeline(rest, n.pipe)) return err;
        // Parsing, executing and freeing a template recurse once per level.
        if (stack.size() >= kMaxDepth) return fail("max expression depth exceeded");
        auto& list = current();
        list.push_back(std::move(n));
        // The address is taken after the push, when the node has reached its final place. New
        // blocks begin in their then branch.
        stack.push_back({&list.back(), false});
      } else if (!toks.empty() && toks[0].kind == Token::Kind::Ident && toks[0].text == "else") {
        // This also refuses "{{else if .A}}", so a further condition needs a nested if.
        if (toks.size() != 1) return fail("unexpected arguments to else");
        // Once inElse is set, a second else for the same block is refused.
        if (stack.empty() || stack.back().inElse) return fail("unexpected {{else}}");
        stack.back().inElse = true;
      } else if (!toks.empty() && toks[0].kind == Token::Kind::Ident && toks[0].text == "end") {
        if (toks.size() != 1) return fail("unexpected arguments to end");
        if (stack.empty()) return fail("unexpected {{end}}");
        // Closing the block makes its parent the current list again, so what follows lands beside
        // the if.
        stack.pop_back();
      } else {
        if (toks.empty()) return fail("missing value for command");
        Node n;
        n.kind = Node::Kind::Action;
        n.line = line_;
        if (auto err = parsePipeline(toks, n.pipe)) return err;
        current().push_back(std::move(n));
      }
    }
    // An if without its end; the line reported is that of the last action read.
    if (!stack.empty()) return fail("unexpected EOF");
    return {};
  }

 private:
  errs::Error fail(std::string_view msg) const { return strs::Errorf("template: %s:%d: %s", name_, line_, msg); }

  // Reads the tokens of one action up to "}}"; pos ends after it.
  errs::Error lexAction(size_t& pos, std::vector<Token>& toks, bool& trimRight) {
    trimRight = false;
    while (true) {
      while (pos < text_.size() && isSpace(text_[pos])) ++pos;
      if (pos >= text_.size()) return fail("unclosed action");
      char c = text_[pos];
      // Tested before numbers and stray characters. The dash needs whitespace before it: "{{3 -}}"
      // trims the following text, while "{{3-}}" is refused as an unexpected character.
      if (c == '-' && text_.substr(pos, 3) == "-}}" && pos > 0 && isSpace(text_[pos - 1])) {
        trimRight = true;
        pos += 3;
        return {};
      }
      if (text_.substr(pos, 2) == "}}") {
        pos += 2;
        return {};
      }
      Token t;
      if (c == '.') {
        ++pos;
        // A dot before a letter or underscore starts a path: ".Author.Name" becomes one token with
        // the path Author, Name. A dot before anything else stands alone.
        if (pos < text_.size() && isIdentStart(text_[pos])) {
          t.kind = Token::Kind::Field;
          while (true) {
            size_t start = pos;
            while (pos < text_.size() && isIdentChar(text_[pos])) ++pos;
            t.path.emplace_back(text_.substr(start, pos - start));
            // Looks one character past the dot, so the path never takes in an empty name.
            if (pos + 1 < text_.size() && text_[pos] == '.' && isIdentStart(text_[pos + 1])) {
              ++pos;
              continue;
            }
            break;
          }
          t.text = "." + strsJoin(t.path);
        } else {
          t.kind = Token::Kind::Dot;
          t.text = ".";
        }
      } else if (isIdentStart(c)) {
        size_t start = pos;
        while (pos < text_.size() && isIdentChar(text_[pos])) ++pos;
        t.kind = Token::Kind::Ident;
        t.text = std::string(text_.substr(start, pos - start));
      } else if ((c >= '0' && c <= '9') || ((c == '-' || c == '+') && pos + 1 < text_.size() &&
                                            text_[pos + 1] >= '0' && text_[pos + 1] <= '9')) {
        size_t start = pos;
        // from_chars accepts a minus sign but no plus, so "+5" is kept as "5".
        if (c == '+') ++start;
        ++pos;
        while (pos < text_.size() && text_[pos] >= '0' && text_[pos] <= '9') ++pos;
        t.kind = Token::Kind::Number;
        t.text = std::string(text_.substr(start, pos - start));
        auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), t.num);
        // Values outside 64 bits fail here: 9223372036854775807 is accepted and
        // 9223372036854775808 is not.
        if (ec != std::errc() || p != t.text.data() + t.text.size()) return fail("bad number syntax: " + t.text);
      } else if (c == '"' || c == '`') {
        // Remembers which quote opened the string. Between backquotes everything is literal,
        // including backslashes and newlines.
        char q = c;
        ++pos;
        t.kind = Token::Kind::String;
        bool closed = false;
        while (pos < text_.size()) {
          char d = text_[pos++];
          if (d == q) {
            closed = true;
            break;
          }
          if (q == '"' && d == '\\' && pos < text_.size()) {
            char e = text_[pos++];
            switch (e) {
              case 'n': t.text.push_back('\n'); break;
              case 't': t.text.push_back('\t'); break;
              case 'r': t.text.push_back('\r'); break;
              // Any other escaped character stands for itself, which covers the quote and the
              // backslash.
              default: t.text.push_back(e); break;
            }
            continue;
          }
          // A double-quoted string may not run over a line end; leaving with closed still false
          // reports it.
          if (q == '"' && d == '\n') break;
          t.text.push_back(d);
        }
        if (!closed) return fail("unterminated quoted string");
      } else if (c == '(') {
        ++pos;
        t.kind = Token::Kind::LParen;
        t.text = "(";
      } else if (c == ')') {
        ++pos;
        t.kind = Token::Kind::RParen;
        t.text = ")";
      } else if (c == '|') {
        ++pos;
        t.kind = Token::Kind::Pipe;
        t.text = "|";
      } else {
        return fail(strs::Format("unexpected %q in command", std::string(1, c)));
      }
      toks.push_back(std::move(t));
    }
  }

  static std::string strsJoin(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k) out.push_back('.');
      out += parts[k];
    }
    return out;
  }

  // Parses a whole action. parsePipe stops early just at a ")", so a leftover token here is one
  // that no "(" opened.
  errs::Error parsePipeline(std::span<const Token> toks, Pipeline& pipe) {
    size_t k = 0;
    if (auto err = parsePipe(toks, k, pipe)) return err;
    if (k != toks.size()) return fail("unexpected " + toks[k].text + " in operand");
    return {};
  }

  // pipe := command ('|' command)*; stops before ')' or at the end.
  errs::Error parsePipe(std::span<const Token> toks, size_t& k, Pipeline& pipe) {
    while (true) {
      Command cmd;
      // true, false and nil look like names but are values, so they fall through to the operands
      // below.
      if (k < toks.size() && toks[k].kind == Token::Kind::Ident && !isLiteralWord(toks[k].text)) {
        const std::string& fn = toks[k].text;
        if (fn == "if" || fn == "else" || fn == "end") return fail("unexpected <" + fn + "> in command");
        // Refusing unknown names here lets the executor look functions up without a check. With a
        // null map every function is unknown.
        if (!funcs_ || funcs_->find(fn) == funcs_->end()) return fail(strs::Format("function %q not defined", fn));
        cmd.func = fn;
        ++k;
      }
      // Arguments stand side by side without commas: f .A "x" gives f two of them.
      while (k < toks.size() && toks[k].kind != Token::Kind::Pipe && toks[k].kind != Token::Kind::RParen) {
        Operand op;
        if (auto err = parseOperand(toks, k, op)) return err;
        cmd.args.push_back(std::move(op));
      }
      if (cmd.func.empty()) {
        // Reached by "()" and by a pipe with nothing after it.
        if (cmd.args.empty()) return fail("missing value for command");
        // Without a function exactly one operand may remain, so ".A .B" is refused and the
        // executor can rely on args[0].
        if (cmd.args.size() > 1) return fail("can't give argument to non-function " + cmd.args[0].text);
      }
      // A later stage must be a function, since it has to take the piped value: ".A | f" passes
      // and ".A | .B" does not.
      if (!pipe.cmds.empty() && cmd.func.empty()) return fail("non executable command in pipeline stage 2");
      pipe.cmds.push_back(std::move(cmd));
      if (k < toks.size() && toks[k].kind == Token::Kind::Pipe) {
        ++k;
        continue;
      }
      return {};
    }
  }

  static bool isLiteralWord(std::string_view w) { return w == "true" || w == "false" || w == "nil"; }

  // Reads one operand at k, which must be inside toks, and on success leaves k just after it.
  errs::Error parseOperand(std::span<const Token> toks, size_t& k, Operand& op) {
    const Token& t = toks[k];
    op.text = t.text;
    switch (t.kind) {
      case Token::Kind::Field:
        op.kind = Operand::Kind::Field;
        op.path = t.path;
        ++k;
        return {};
      // The path stays empty, which the executor reads as dot itself.
      case Token::Kind::Dot:
        op.kind = Operand::Kind::Field;
        ++k;
        return {};
      case Token::Kind::Number:
        op.literal = Value::OfInt(t.num);
        ++k;
        return {};
      case Token::Kind::String:
        op.literal = Value::OfString(t.text);
        // Quoted again, so messages show the operand as a string and not as bare words.
        op.text = strs::Quote(t.text);
        ++k;
        return {};
      case Token::Kind::Ident:
        if (t.text == "true" || t.text == "false") {
          op.literal = Value::Of(t.text == "true");
        } else if (t.text == "nil") {
          op.literal = Value::Nil();
        } else {
          // "f g" is refused because g could not be told apart from a call; "f (g)" passes its
          // result.
          return fail("function " + t.text + " used as an argument needs parentheses");
        }
        ++k;
        return {};
      case Token::Kind::LParen: {
        ++k;
        // Counts open parentheses separately from if blocks: 100 levels pass and the next is
        // refused before recursing.
        if (depth_ >= kMaxDepth) return fail("max expression depth exceeded");
        op.kind = Operand::Kind::Sub;
        op.sub = std::make_shared<Pipeline>();
        ++depth_;
        errs::Error err = parsePipe(toks, k, *op.sub);
        // Lowered before the error check, so the depth is right on both ways out.
        --depth_;
        if (err) return err;
        // The inner parsePipe stops at ")" without consuming it, so it is checked and skipped
        // here. Running out of tokens means it was missing.
        if (k >= toks.size() || toks[k].kind != Token::Kind::RParen) return fail("unclosed left paren");
        ++k;
        op.text = "(...)";
        return {};
      }
      default:
        return fail("unexpected " + t.text + " in operand");
    }
  }

  std::string_view name_;
  std::string_view text_;
  const FuncMap* funcs_;
  int line_ = 1;
  size_t counted_ = 0;  // text_ offset up to which line_ has counted
  size_t depth_ = 0;    // open parentheses
};

// Returns either a finished template or null with the error; a partly built tree is dropped. The
// template keeps the funcs pointer for execution, so the map must outlive it.
errs::Result<std::shared_ptr<const Template>> Template::Parse(std::string_view name, std::string_view text,
                                                             const FuncMap* funcs) {
  auto t = std::make_shared<Template>();
  t->name_ = std::string(name);
  t->funcs_ = funcs;
  // Given the template's own copy of the name, which lives at least as long as the parser.
  parser p(t->name_, text, funcs);
  if (auto err = p.Run(t->root_)) return {nullptr, err};
  return {t, {}};
}

}  // namespace sqltempl
