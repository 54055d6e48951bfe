// The ${name} placeholder formatter.
#include "library/strs/strs.hpp"

namespace strs {

std::vector<FormatNode> parseFormatNodes(std::string_view text) {
  std::vector<FormatNode> nodes;
  while (!text.empty()) {
    size_t open = text.find("${");
    if (open == std::string_view::npos) {
      nodes.push_back({false, std::string(text)});
      break;
    }
    size_t close = text.find('}', open + 2);
    // Without a closing brace the whole rest, the text before ${ included, becomes one literal
    // node and parsing ends.
    if (close == std::string_view::npos) {
      nodes.push_back({false, std::string(text)});
      break;
    }
    if (open > 0) nodes.push_back({false, std::string(text.substr(0, open))});
    // For a${X}b open is 1 and close is 4, so the name has 4 - 1 - 2 = 1 character and b is left
    // for the next round.
    nodes.push_back({true, std::string(text.substr(open + 2, close - open - 2))});
    text.remove_prefix(close + 1);
  }
  return nodes;
}

std::string Formatter::Format(const std::map<std::string, Arg, std::less<>>& values) const {
  std::string out;
  for (const auto& n : nodes_) {
    if (!n.isParam) {
      out += n.s;
      continue;
    }
    auto it = values.find(n.s);
    if (it != values.end()) it->second.AppendTo(out);
  }
  return out;
}

// Names come in text order, and a name used twice is listed twice.
std::vector<std::string> Formatter::Params() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) {
    if (n.isParam) out.push_back(n.s);
  }
  return out;
}

}  // namespace strs
