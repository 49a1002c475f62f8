/*
 * Turns template text into a list of nodes and then renders that list to a string, with pipelines
 * of function calls and literals but no data object. Parsing cuts the text at the delimiters,
 * stores literal chunks after trimming, and builds a tree of pipelines, commands and arguments for
 * each action. Execution walks the same nodes in order, feeds the result of each command to the
 * next one, and prints the last value. Functions must be registered before parsing, because an
 * unknown name is a parse error. The tree stores byte offsets into the saved text, and both phases
 * turn these into positions for their error messages.
 */
#include "lib/gotemplate/gotemplate.h"

#include <cctype>
#include <optional>

#include "lib/base/nesting.h"
#include "lib/gocompat/gocompat.h"

namespace ow::lib::gotemplate {
namespace detail {

// Declared ahead because the types are recursive: an argument may hold a parenthesized pipeline,
// which holds commands, which hold arguments.
struct Pipeline;

// One operand of a command. The parser sets kind, and evaluation switches on it to decide which of
// the other fields count.
struct Arg {
  enum class Kind { kString, kNumber, kBool, kNil, kIdentifier, kField, kDot, kPipe };
  Kind kind = Kind::kNil;
  // Byte offset into Impl::text, as are the other pos fields. It is turned into a line and column
  // only when an error is built.
  std::size_t pos = 0;
  // Stays empty for kPipe, whose text ArgText rebuilds from the tree.
  std::string text;  // as written (the identifier's name, the field chain)
  Value value;
  // Set for kPipe alone. Copying an Arg shares the subtree instead of cloning it.
  std::shared_ptr<Pipeline> pipe;
};

// A command that came out of the parser has at least one argument, so callers use args.front()
// unchecked. If that first argument is an identifier, the rest are its parameters.
struct Command {
  std::size_t pos = 0;
  std::vector<Arg> args;
};

// Commands in the order written, left to right. The parser refuses a pipeline with none.
struct Pipeline {
  std::size_t pos = 0;
  std::vector<Command> cmds;
};

// Either literal output or an action: text is used when action is false, pipe when it is true.
struct Node {
  bool action = false;
  std::string text;
  Pipeline pipe;
};

}  // namespace detail

namespace {

using detail::Arg;
using detail::Command;
using detail::Node;
using detail::Pipeline;

// A fixed set of four characters, independent of the locale. Trimming and the parser share it, so
// both agree on what counts as a space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string CommandText(const Command& c);

// PipeText, ArgText and CommandText call each other to rebuild source text for error messages.
// Spacing is normalized on the way: (len   "a"|not) comes back as (len "a" | not).
std::string PipeText(const Pipeline& p) {
  std::string out;
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    out += CommandText(p.cmds[i]);
  }
  return out;
}

std::string ArgText(const Arg& a) {
  if (a.kind == Arg::Kind::kPipe) return "(" + PipeText(*a.pipe) + ")";
  return a.text;
}

std::string CommandText(const Command& c) {
  std::string out;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) out += " ";
    out += ArgText(c.args[i]);
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which Unquote uses as its validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of a Go interpreted string literal; nullopt when it is malformed.
std::optional<std::string> Unquote(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    // Steps onto the character after the backslash; a body that ends in a backslash is malformed.
    if (++i >= body.size()) return std::nullopt;
    const char c = body[i];
    switch (c) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        // The digit count is fixed by the letter, and too few digits make the literal malformed.
        // Eight hex digits just fill the 32 bits of v.
        const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          if (i + k >= body.size() || HexValue(body[i + k]) < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(HexValue(body[i + k]));
        }
        // i stood on the escape letter, so this moves it to the last digit and the loop's own
        // increment goes past it.
        i += n;
        if (c == 'x') {
          out += static_cast<char>(v);
        } else {
          gocompat::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        // An octal escape takes exactly three digits, the first being c itself: \101 gives 1*64 +
        // 0*8 + 1 = 65, the letter A.
        if (c >= '0' && c <= '7') {
          std::uint32_t v = 0;
          for (std::size_t k = 0; k < 3; ++k) {
            if (i + k >= body.size() || body[i + k] < '0' || body[i + k] > '7') {
              return std::nullopt;
            }
            v = v * 8 + static_cast<std::uint32_t>(body[i + k] - '0');
          }
          // Two, not three, because i is already on the first digit.
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// The form in which an action's final value reaches the output. Nil becomes "<no value>" here, so
// the formatting functions test for nil first and write "<nil>" instead.
std::string Print(const Value& v) {
  if (std::holds_alternative<Nil>(v)) return "<no value>";
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return std::get<bool>(v) ? "true" : "false";
}

// The truth rule behind not, and, or: nil, the empty string, 0 and false are false. The string "0"
// is true, since only its length counts.
bool Truth(const Value& v) {
  if (std::holds_alternative<Nil>(v)) return false;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  return std::get<bool>(v);
}

// Go's fmt.Sprint: a space between operands when neither is a string.
std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool is_string = std::holds_alternative<std::string>(args[i]);
    // Both neighbours must be non-strings to get a space: 1 2 gives "1 2", but 1 "a" 2 gives
    // "1a2".
    if (i > 0 && !is_string && !std::holds_alternative<std::string>(args[i - 1])) out += ' ';
    out += std::holds_alternative<Nil>(args[i]) ? "<nil>" : Print(args[i]);
  }
  return out;
}

// A verb is the single byte after the percent sign. Apart from %% and %q on a string, the verb
// does not affect the form, so %s, %d and %v print a value alike.
std::string Sprintf(const std::string& format, const std::vector<Value>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no verb and is copied as it is.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Running out of arguments is written into the output rather than reported as an error: "%d"
    // with none gives "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& v = args[next++];
    if (verb == 'q' && std::holds_alternative<std::string>(v)) {
      out += gocompat::Quote(std::get<std::string>(v));
    } else {
      out += std::holds_alternative<Nil>(v) ? "<nil>" : Print(v);
    }
  }
  return out;
}

// An arity of -1 means any number of arguments. Call checks the other arities beforehand, so len,
// not and ne may index their arguments directly, while the variadic functions have to test the
// count themselves.
const FuncMap& Builtins() {
  static const FuncMap funcs = {
      {"print", {-1, [](const std::vector<Value>& a) -> Result<Value> { return Sprint(a); }}},
      {"println",
       {-1,
        [](const std::vector<Value>& a) -> Result<Value> {
          std::string out;
          // Unlike print, this puts a space between all operands, strings included.
          for (std::size_t i = 0; i < a.size(); ++i) {
            if (i > 0) out += ' ';
            out += std::holds_alternative<Nil>(a[i]) ? "<nil>" : Print(a[i]);
          }
          return out + "\n";
        }}},
      {"printf",
       {-1,
        [](const std::vector<Value>& a) -> Result<Value> {
          if (a.empty() || !std::holds_alternative<std::string>(a[0])) {
            return Fail("wrong type for value; expected string");
          }
          return Sprintf(std::get<std::string>(a[0]), std::vector<Value>(a.begin() + 1, a.end()));
        }}},
      {"len",
       {1,
        [](const std::vector<Value>& a) -> Result<Value> {
          // Counts bytes, not characters.
          if (const auto* s = std::get_if<std::string>(&a[0])) {
            return static_cast<std::int64_t>(s->size());
          }
          return Fail("len of type " + std::string(std::holds_alternative<Nil>(a[0])    ? "<nil>"
                                                   : std::holds_alternative<bool>(a[0]) ? "bool"
                                                                                        : "int"));
        }}},
      {"not", {1, [](const std::vector<Value>& a) -> Result<Value> { return !Truth(a[0]); }}},
      {"and",
       {-1,
        [](const std::vector<Value>& a) -> Result<Value> {
          if (a.empty()) return Fail("wrong number of args for and: want at least 1 got 0");
          // Gives back the deciding operand itself, not a bool: and "" 5 yields the empty string,
          // and 1 "x" yields "x".
          for (const auto& v : a) {
            if (!Truth(v)) return v;
          }
          return a.back();
        }}},
      {"or",
       {-1,
        [](const std::vector<Value>& a) -> Result<Value> {
          if (a.empty()) return Fail("wrong number of args for or: want at least 1 got 0");
          // The mirror of and: the first true operand wins, otherwise the last one is returned.
          for (const auto& v : a) {
            if (Truth(v)) return v;
          }
          return a.back();
        }}},
      {"eq",
       {-1,
        [](const std::vector<Value>& a) -> Result<Value> {
          if (a.size() < 2) return Fail("missing argument for comparison");
          // Compares the first operand with each of the others and stops at the first match. The
          // type check runs step by step, so eq 1 1 "a" is true, while eq 1 2 "a" fails on
          // reaching the string.
          for (std::size_t i = 1; i < a.size(); ++i) {
            if (a[0].index() != a[i].index()) return Fail("incompatible types for comparison");
            if (a[0] == a[i]) return true;
          }
          return false;
        }}},
      {"ne",
       {2,
        [](const std::vector<Value>& a) -> Result<Value> {
          if (a[0].index() != a[1].index()) return Fail("incompatible types for comparison");
          return a[0] != a[1];
        }}},
  };
  return funcs;
}

}  // namespace

struct Template::Impl {
  std::string name, left, right;
  FuncMap funcs;
  std::string text;
  std::vector<Node> nodes;

  // Registered functions are searched first and so override a builtin of the same name. Returns
  // null for an unknown name, which the parser turns into an error.
  const Function* Find(std::string_view fn) const {
    if (auto it = funcs.find(fn); it != funcs.end()) return &it->second;
    if (auto it = Builtins().find(fn); it != Builtins().end()) return &it->second;
    return nullptr;
  }

  // Lines count from 1: the result is one more than the number of newlines before pos. A pos at or
  // past the end of the text is allowed.
  int LineAt(std::size_t pos) const {
    int line = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
    return line;
  }

  Error ParseError(std::size_t pos, const std::string& what) const {
    return Error("template: " + name + ":" + std::to_string(LineAt(pos)) + ": " + what);
  }

  // Parses one pipeline from `pos` up to the end of the action or a ")". `depth` counts the
  // parentheses around it: each one is a level of recursion here and in every walk of the tree.
  Result<Pipeline> ParsePipeline(std::size_t& pos, int depth, bool& trim_right) {
    // At depth 0 the pipeline ends at the right delimiter, with or without a trim marker; deeper
    // down it ends at ")". The delimiter is not looked for inside parentheses. On success pos is
    // left just past whatever ended the pipeline, which is how the caller and the nested calls
    // carry on.
    const bool in_parens = depth > 0;
    Pipeline pipe;
    Command cmd;
    auto finish_command = [&]() -> Result<> {
      // Catches an empty slot around a bar, as in "| len" or "len |".
      if (cmd.args.empty()) return Fail(ParseError(pos, "missing command"));
      pipe.cmds.push_back(std::move(cmd));
      cmd = Command();
      return {};
    };
    pipe.pos = pos;
    for (;;) {
      while (pos < text.size() && IsSpace(text[pos])) ++pos;
      if (pos >= text.size()) return Fail(ParseError(pos, "unclosed action"));
      std::string_view rest = std::string_view(text).substr(pos);
      if (!in_parens) {
        if (rest.starts_with(right)) {
          pos += right.size();
          trim_right = false;
          break;
        }
        // The dash is a trim marker only with whitespace before it and the delimiter right after
        // it. The whitespace loop above has already passed that space, hence the look back at pos
        // - 1.
        if (rest.starts_with("-" + right) && pos > 0 && IsSpace(text[pos - 1])) {
          pos += 1 + right.size();
          trim_right = true;
          break;
        }
      }
      const char c = text[pos];
      if (c == ')') {
        if (!in_parens) return Fail(ParseError(pos, "unexpected right paren"));
        ++pos;
        break;
      }
      if (c == '|') {
        if (auto r = finish_command(); !r) return Fail(std::move(r.error()));
        ++pos;
        continue;
      }
      Arg arg;
      arg.pos = pos;
      if (cmd.args.empty()) cmd.pos = pos;
      if (c == '(') {
        // Tested before recursing, so deeply nested input ends in a parse error instead of
        // exhausting the stack.
        if (depth >= kMaxNesting) {
          return Fail(ParseError(pos, "max expression depth exceeded: " + NestingText()));
        }
        ++pos;
        // A nested call ends at ")" and does not set its trim flag, so this only fills the
        // parameter.
        bool unused = false;
        auto inner = ParsePipeline(pos, depth + 1, unused);
        if (!inner) return Fail(std::move(inner.error()));
        arg.kind = Arg::Kind::kPipe;
        arg.pipe = std::make_shared<Pipeline>(std::move(*inner));
      } else if (c == '"') {
        std::size_t end = pos + 1;
        while (end < text.size() && text[end] != '"' && text[end] != '\n') {
          // Skips the escaped character as well, so that \" does not close the string. This can
          // carry end past the text, which is why the check below tests the bound before reading.
          if (text[end] == '\\') ++end;
          ++end;
        }
        if (end >= text.size() || text[end] != '"') {
          return Fail(ParseError(pos, "unterminated quoted string"));
        }
        auto value = Unquote(std::string_view(text).substr(pos + 1, end - pos - 1));
        if (!value) return Fail(ParseError(pos, "invalid syntax"));
        arg.kind = Arg::Kind::kString;
        // Keeps the quotes, so that errors show the literal as written; value holds the decoded
        // content.
        arg.text = text.substr(pos, end + 1 - pos);
        arg.value = std::move(*value);
        pos = end + 1;
      } else if (c == '`') {
        const std::size_t end = text.find('`', pos + 1);
        if (end == std::string::npos)
          return Fail(ParseError(pos, "unterminated raw quoted string"));
        arg.kind = Arg::Kind::kString;
        arg.text = text.substr(pos, end + 1 - pos);
        // Raw strings bypass Unquote: backslashes and newlines are kept literally.
        arg.value = text.substr(pos + 1, end - pos - 1);
        pos = end + 1;
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 ((c == '-' || c == '+') && pos + 1 < text.size() &&
                  std::isdigit(static_cast<unsigned char>(text[pos + 1])))) {
        // Takes the sign or first digit and then all letters and digits, so that 12ab is rejected
        // as one bad number rather than read as 12 followed by a name.
        std::size_t end = pos + 1;
        while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
        arg.text = text.substr(pos, end - pos);
        try {
          std::size_t used = 0;
          // Base 0 lets the prefix choose the base: 0x1F is 31 and 010 is 8. stoll throws on
          // overflow, and the throw below sends a partly read number to the same handler.
          arg.value = static_cast<std::int64_t>(std::stoll(arg.text, &used, 0));
          if (used != arg.text.size()) throw std::invalid_argument("number");
        } catch (const std::exception&) {
          return Fail(ParseError(pos, "bad number syntax: " + gocompat::Quote(arg.text)));
        }
        arg.kind = Arg::Kind::kNumber;
        pos = end;
      } else if (c == '.') {
        std::size_t end = pos;
        // Each round takes one dot plus a name: for .a.b, end moves from pos to pos + 2 and then
        // to pos + 4. A dot with no name after it stops the loop, so a lone "." leaves end at pos
        // and becomes kDot.
        while (end < text.size() && text[end] == '.') {
          std::size_t k = end + 1;
          while (k < text.size() &&
                 (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) {
            ++k;
          }
          if (k == end + 1) break;
          end = k;
        }
        if (end == pos) {
          arg.kind = Arg::Kind::kDot;
          arg.text = ".";
          ++pos;
        } else {
          arg.kind = Arg::Kind::kField;
          arg.text = text.substr(pos, end - pos);
          pos = end;
        }
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t end = pos;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
          ++end;
        }
        arg.text = text.substr(pos, end - pos);
        pos = end;
        if (arg.text == "true" || arg.text == "false") {
          arg.kind = Arg::Kind::kBool;
          arg.value = arg.text == "true";
        } else if (arg.text == "nil") {
          arg.kind = Arg::Kind::kNil;
        } else {
          // Checking here lets Call use the result of Find without a null test, because functions
          // can be added or replaced later but not removed.
          if (Find(arg.text) == nullptr) {
            return Fail(
                ParseError(arg.pos, "function " + gocompat::Quote(arg.text) + " not defined"));
          }
          arg.kind = Arg::Kind::kIdentifier;
        }
      } else {
        return Fail(
            ParseError(pos, "unexpected " + gocompat::Quote(std::string(1, c)) + " in command"));
      }
      cmd.args.push_back(std::move(arg));
    }
    // The last command has no bar after it to finish it. With no arguments but earlier commands,
    // as in "len |", finish_command reports the gap; with neither, the action was empty.
    if (!cmd.args.empty() || !pipe.cmds.empty()) {
      if (auto r = finish_command(); !r) return Fail(std::move(r.error()));
    } else {
      return Fail(ParseError(pos, "missing value for command"));
    }
    return pipe;
  }

  Result<> Parse(std::string_view input) {
    // The text is copied because node offsets and error positions refer to it after the caller's
    // view may be gone.
    text = std::string(input);
    nodes.clear();
    std::size_t pos = 0;
    bool trim_next = false;
    // Equality is let in so that text ending right after an action gets one last round, which
    // finds no delimiter and leaves the loop. Empty input takes the same path.
    while (pos <= text.size()) {
      const std::size_t open = text.find(left, pos);
      std::string chunk =
          text.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
      // The flag was set by the previous action, since its right trim marker affects the text that
      // follows it. For example, "a {{- 1 -}} b" with {{ and }} as delimiters renders as "a1b".
      if (trim_next) {
        std::size_t k = 0;
        while (k < chunk.size() && IsSpace(chunk[k])) ++k;
        chunk.erase(0, k);
      }
      std::size_t after = open == std::string::npos ? text.size() : open + left.size();
      // The marker needs a space after the dash, which keeps {{-3}} a negative number.
      const bool trim_left = open != std::string::npos && text.compare(after, 2, "- ") == 0;
      if (trim_left) {
        while (!chunk.empty() && IsSpace(chunk.back())) chunk.pop_back();
        // Steps over the dash alone; the space after it is left for the code below to skip.
        after += 1;
      }
      if (!chunk.empty()) nodes.push_back(Node{.action = false, .text = chunk, .pipe = {}});
      if (open == std::string::npos) break;
      pos = after;
      // A comment fills the whole action.
      std::size_t p = pos;
      while (trim_left && p < text.size() && IsSpace(text[p])) ++p;
      // Comments yield no node, but their trim markers work like those of other actions.
      // Whitespace ahead of the comment is skipped only after a left trim marker.
      if (text.compare(p, 2, "/*") == 0) {
        const std::size_t close = text.find("*/", p + 2);
        if (close == std::string::npos) return Fail(ParseError(p, "unclosed comment"));
        std::size_t q = close + 2;
        bool trim_right = false;
        // Only the right delimiter, or a space, a dash and the delimiter, may follow the comment
        // directly.
        if (text.compare(q, 2 + right.size(), " -" + right) == 0) {
          q += 2 + right.size();
          trim_right = true;
        } else if (text.compare(q, right.size(), right) == 0) {
          q += right.size();
        } else {
          return Fail(ParseError(q, "comment ends before closing delimiter"));
        }
        pos = q;
        trim_next = trim_right;
        continue;
      }
      bool trim_right = false;
      auto pipe = ParsePipeline(pos, 0, trim_right);
      if (!pipe) return Fail(std::move(pipe.error()));
      nodes.push_back(Node{.action = true, .text = {}, .pipe = std::move(*pipe)});
      trim_next = trim_right;
    }
    return {};
  }

  // Adds to the line a column that counts bytes from 0: for pos 5 in "ab\ncd{{", the newline is at
  // 2 and the column is 5 - 3 = 2.
  Error ExecError(std::size_t pos, const std::string& context, const std::string& what) const {
    const std::string_view before = std::string_view(text).substr(0, pos);
    const auto nl = before.rfind('\n');
    const std::size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    return Error("template: " + name + ":" + std::to_string(LineAt(pos)) + ":" +
                 std::to_string(col) + ": executing " + gocompat::Quote(name) + " at <" + context +
                 ">: " + what);
  }

  // `depth` is that of the pipeline the value is in: the parser refused trees deeper than the
  // bound, and evaluation never goes past it either.
  Result<Value> EvalArg(const Arg& a, int depth) const {
    switch (a.kind) {
      case Arg::Kind::kString:
      case Arg::Kind::kNumber:
      case Arg::Kind::kBool:
      case Arg::Kind::kNil:
        return a.value;
      case Arg::Kind::kDot:
        return Value{};
      case Arg::Kind::kField: {
        // Takes the first name of the chain: for .a.b the next dot is at 2, so one character is
        // cut. Without a second dot the count is huge and substr stops at the end of the text. A
        // field fails in every case, as there is no data to look it up in.
        const std::string first = a.text.substr(1, a.text.find('.', 1) - 1);
        return Fail(
            ExecError(a.pos, a.text, "nil data; no entry for key " + gocompat::Quote(first)));
      }
      case Arg::Kind::kPipe:
        if (depth >= kMaxNesting) {
          return Fail(ExecError(a.pos, "(", "max expression depth exceeded: " + NestingText()));
        }
        return EvalPipeline(*a.pipe, depth + 1);
      case Arg::Kind::kIdentifier: {
        // A function name used as an argument is called with no parameters, so it is wrapped in a
        // one-argument command.
        Command c{.pos = a.pos, .args = {a}};
        return Call(c, std::nullopt, depth);
      }
    }
    return Value{};
  }

  // Expects a command that starts with an identifier. Arguments are evaluated left to right before
  // the function runs, and the first failure ends the call.
  Result<Value> Call(const Command& cmd, const std::optional<Value>& final, int depth) const {
    const Arg& fn_arg = cmd.args.front();
    const Function* fn = Find(fn_arg.text);
    std::vector<Value> args;
    for (std::size_t i = 1; i < cmd.args.size(); ++i) {
      auto v = EvalArg(cmd.args[i], depth);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    // The piped value goes last and counts towards the arity: "a" | printf "%s!" calls printf with
    // "%s!" and "a", giving "a!".
    if (final) args.push_back(*final);
    if (fn->arity >= 0 && static_cast<int>(args.size()) != fn->arity) {
      return Fail(ExecError(fn_arg.pos, fn_arg.text,
                            "wrong number of args for " + fn_arg.text + ": want " +
                                std::to_string(fn->arity) + " got " + std::to_string(args.size())));
    }
    auto r = fn->call(args);
    if (!r) {
      // The message names the whole command and the function, and the function's own error is
      // handed on with it.
      return Fail(Error(ExecError(cmd.pos, CommandText(cmd),
                                  "error calling " + fn_arg.text + ": " + r.error().Text())
                            .Text(),
                        r.error()));
    }
    return r;
  }

  Result<Value> EvalCommand(const Command& cmd, const std::optional<Value>& final,
                            int depth) const {
    const Arg& first = cmd.args.front();
    if (first.kind == Arg::Kind::kIdentifier) return Call(cmd, final, depth);
    // A literal, field or parenthesized pipeline can stand alone as a command but takes no
    // parameters or piped value, so 1 | 2 fails. A piped nil counts as a value too, because the
    // test is whether the optional is set.
    if (cmd.args.size() > 1 || final) {
      return Fail(ExecError(first.pos, ArgText(first),
                            "can't give argument to non-function " + ArgText(first)));
    }
    return EvalArg(first, depth);
  }

  Result<Value> EvalPipeline(const Pipeline& pipe, int depth) const {
    // Empty for the first command, which tells EvalCommand that nothing was piped into it.
    std::optional<Value> value;
    for (const auto& cmd : pipe.cmds) {
      auto v = EvalCommand(cmd, value, depth);
      if (!v) return v;
      value = std::move(*v);
    }
    return value.value_or(Value{});
  }
};

Template::Template(std::string name, std::string left, std::string right)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->left = std::move(left);
  impl_->right = std::move(right);
}
// The destructor and moves are defaulted here, where Impl is complete, because unique_ptr must be
// able to delete it. A moved-from Template has no Impl and must be assigned to before further use.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

// Call this before Parse for each name the text uses. A repeated name replaces the earlier
// function, even between Parse and Execute, since Call looks names up again.
Template& Template::Funcs(FuncMap funcs) {
  for (auto& [k, v] : funcs) impl_->funcs[k] = std::move(v);
  return *this;
}

Result<> Template::Parse(std::string_view text) { return impl_->Parse(text); }

// Run this after a successful Parse. It only reads the nodes, so it can be repeated; the first
// failing action discards the output gathered so far and returns the error.
Result<std::string> Template::Execute() const {
  std::string out;
  for (const auto& n : impl_->nodes) {
    if (!n.action) {
      out += n.text;
      continue;
    }
    auto v = impl_->EvalPipeline(n.pipe, 0);
    if (!v) return Fail(std::move(v.error()));
    out += Print(*v);
  }
  return out;
}

}  // namespace ow::lib::gotemplate
