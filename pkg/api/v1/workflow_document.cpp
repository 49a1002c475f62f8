/*
 * Writes a workflow definition as JSON, YAML or protobuf text, and builds the dependency graph of
 * its volumes, images and jobs. The three writers validate first, so an invalid document sends
 * nothing to the sink. JSON and protobuf text are built whole before they are sent; YAML goes out
 * in small pieces as YamlWriter walks the fields by reflection and hands text to YamlOut, which
 * tracks the column and keeps the first sink error. ToDAG uses addresses inside the document as
 * vertices, so the document and its graph belong together.
 */
#include "pkg/api/v1/workflow_document.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "pkg/api/v1/frame.h"
#include "pkg/api/v1/json_writer.h"
#include "pkg/api/v1/tagger/tagger.pb.h"
#include "pkg/api/v1/validate.h"

namespace ow::api::v1 {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using Doc = ::orbweave::api::v1::WorkflowDefinition;

// Passes on the sink's error and drops the value it returns on success.
Result<void> WriteAll(const ByteSink& sink, std::string_view bytes) {
  auto n = sink(bytes);
  if (!n) return std::unexpected(n.error());
  return {};
}

// ---- UTF-8 ----

// Decodes the rune at `i`; invalid bytes answer their byte value and length 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start a
  // rune. For C3 A9 the length is 2, the lead leaves 3, and 3 shifted by 6 plus 29 gives E9.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is treated as a single byte, which keeps the reads
  // below in range.
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return b;
  }
  uint32_t r = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Just the lead byte is consumed when a continuation byte is wrong, so the next byte is
    // decoded afresh.
    if ((c & 0xC0) != 0x80) {
      *len = 1;
      return b;
    }
    r = (r << 6) | (c & 0x3F);
  }
  *len = n;
  return r;
}

std::vector<uint32_t> Runes(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    out.push_back(DecodeRune(s, i, &n));
    // The length is at least 1 even for invalid bytes, so the loop always moves on.
    i += n;
  }
  return out;
}

// ---- YAML scalars ----

bool IsPrintable(uint32_t r) {
  // Tab, carriage return and the byte order mark FEFF are left out, so they count as unprintable.
  // The gap from D800 to DFFF is the surrogate range.
  return r == 0x0A || (r >= 0x20 && r <= 0x7E) || r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD && r != 0xFEFF) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Includes the Unicode breaks that YAML 1.1 treats as line ends, since a reader may fold them.
bool IsBreak(uint32_t r) {
  return r == '\n' || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029;
}

// Plain texts that a YAML reader would take for something other than this text: null,
// booleans, numbers, infinities, dates, the merge key. Generous on purpose: quoting a text
// that did not need it still reads back the same.
bool ReadsAsOtherType(std::string_view s) {
  static const std::vector<std::string_view> words = {
      "~",    "null", "Null",  "NULL",  "y",     "Y",     "yes",   "Yes",   "YES",   "n",
      "N",    "no",   "No",    "NO",    "true",  "True",  "TRUE",  "false", "False", "FALSE",
      "on",   "On",   "ON",    "off",   "Off",   "OFF",   ".nan",  ".NaN",  ".NAN",  ".inf",
      ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", "<<"};
  if (std::find(words.begin(), words.end(), s) != words.end()) return true;
  // Needs a non-empty text; ChooseStyle handles the empty one before calling.
  const char c = s[0];
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  // Signs or dots alone, such as a single dash, are not numbers; ChooseStyle deals with them by
  // position.
  if (std::none_of(s.begin(), s.end(), [](char x) { return x >= '0' && x <= '9'; })) return false;
  // Numbers in any base, with signs, exponents, underscores and sexagesimal colons, and dates.
  return std::all_of(s.begin(), s.end(), [](char x) {
    return (x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F') || x == 'x' ||
           x == 'X' || x == 'o' || x == 'O' || x == '_' || x == '.' || x == '+' || x == '-' ||
           x == ':' || x == 't' || x == 'T' || x == 'z' || x == 'Z' || x == ' ';
  });
}

// Plain text may be folded, single quotes double just their own quote, and double quotes are the
// style that can carry escapes.
enum class Style { kPlain, kSingle, kDouble };

// The block-context style a text needs to read back unchanged.
Style ChooseStyle(std::string_view s) {
  // An empty plain value would read back as null, so it is written as a pair of quotes. Texts such
  // as 2024-01-02 or 3d also end here, the second being quoted without strict need.
  if (s.empty() || ReadsAsOtherType(s)) return Style::kDouble;
  const std::vector<uint32_t> r = Runes(s);
  bool plain = true;
  // At the start of a line these are YAML document markers.
  if (s.starts_with("---") || s.starts_with("...")) plain = false;
  // A reader strips blanks around a plain text, so they survive just inside quotes.
  if (r.front() == ' ' || r.back() == ' ') plain = false;
  // The end of the text counts as a blank because a line break or a colon follows it in the
  // output.
  auto blank_or_end = [&](size_t i) {
    return i >= r.size() || r[i] == ' ' || r[i] == '\t' || IsBreak(r[i]);
  };
  for (size_t i = 0; i < r.size(); ++i) {
    const uint32_t c = r[i];
    // Returns at once because this outranks the other findings: single quotes cannot hold an
    // escape, and a raw line break would be folded.
    if (!IsPrintable(c) || IsBreak(c) || c == '\t') return Style::kDouble;
    if (i == 0) {
      // These characters have a YAML meaning at the start of a text; later in it they are
      // ordinary, apart from the colon and hash tests below.
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          plain = false;
          break;
        case '?':
        case ':':
        case '-':
          // A dash, colon or question mark is an indicator just before a blank or the end: -x
          // stays plain, while "- x" and a lone dash are quoted.
          if (blank_or_end(1)) plain = false;
          break;
        default:
          break;
      }
    } else {
      // "a: b" would read as a key with a value, while a:b stays plain.
      if (c == ':' && blank_or_end(i + 1)) plain = false;
      // A hash after a blank starts a comment; a#b stays plain. The index is at least 1 in this
      // branch, so looking back is in range.
      if (c == '#' && r[i - 1] == ' ') plain = false;
    }
  }
  return plain ? Style::kPlain : Style::kSingle;
}

// The reverse of DecodeRune: E9 is split into 3 and 29, giving the bytes C3 A9.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string DoubleQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    const uint32_t r = DecodeRune(s, i, &n);
    // A real one-byte rune is below 80 hex, so length 1 with a high byte means decoding failed.
    // Without this flag a stray byte E9 would be written as if it were the letter with that
    // number.
    const bool invalid = n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    // Advance before the switch, because its cases continue straight to the next rune.
    i += n;
    switch (r) {
      case 0:
        out += "\\0";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0xA0:
        out += "\\_";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (!invalid && IsPrintable(r)) {
      AppendRune(out, r);
    } else if (r <= 0xFF) {
      // Two hex digits cover everything up to FF, so the delete character becomes \x7F.
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else {
      const int digits = r <= 0xFFFF ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(r >> (4 * d)) & 0xF]);
    }
  }
  out += "\"";
  return out;
}

// Needs a text without line breaks, which ChooseStyle sends to double quotes instead. Doubling is
// the one escape this style has: it's #1 becomes 'it''s #1'.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Natural order of map keys: runs of digits compare by value, a letter sorts after
// anything that is not one.
bool IsLetter(uint32_t r) {
  // From C0 upwards everything except the multiplication and division signs counts as a letter, a
  // broad test that needs no Unicode tables.
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == 0xAA || r == 0xB5 || r == 0xBA ||
         (r >= 0xC0 && r != 0xD7 && r != 0xF7);
}
bool IsDigit(uint32_t r) { return r >= '0' && r <= '9'; }

// The first differing rune decides, together with the digits that follow it. For job2 and job10
// that is position 3, where 2 is compared with 10, so job2 comes first.
bool NaturalLess(std::string_view a_text, std::string_view b_text) {
  const std::vector<uint32_t> a = Runes(a_text);
  const std::vector<uint32_t> b = Runes(b_text);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool al = IsLetter(a[i]);
    const bool bl = IsLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    // Exactly one of the two is a letter here, and the other side sorts first: a-1 comes before
    // ab.
    if (al || bl) return bl;
    int64_t an = 0;
    int64_t bn = 0;
    // The shared prefix may hold the start of the number, and a leading zero in the rest would
    // lose its weight. For 102 and 13 the rests are 02 and 3, which alone would put 102 first;
    // starting both at 1 compares 102 with 13.
    if (a[i] == '0' || b[i] == '0') {
      // Zeros after other digits of the same run count as part of a number.
      for (size_t j = i; j-- > 0 && IsDigit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i;
    size_t bi = i;
    for (; ai < a.size() && IsDigit(a[ai]); ++ai) an = an * 10 + static_cast<int64_t>(a[ai] - '0');
    for (; bi < b.size() && IsDigit(b[bi]); ++bi) bn = bn * 10 + static_cast<int64_t>(b[bi] - '0');
    if (an != bn) return an < bn;
    // Equal values with different lengths differ by leading zeros, and the shorter run goes first:
    // a1 before a01.
    if (ai != bi) return ai < bi;
    // Reached by two symbols that are neither letters nor digits; both runs are empty, so their
    // code points decide.
    return a[i] < b[i];
  }
  // One text is a prefix of the other, or they are equal; the shorter sorts first.
  return a.size() < b.size();
}

// ---- YAML output ----

constexpr size_t kPiece = 128;
// A mark rather than a limit: a plain text breaks at the first suitable blank beyond this column,
// so a long word runs past it.
constexpr size_t kBestWidth = 80;

// The output goes to the sink in pieces of at most kPiece bytes; after a failure of the
// sink nothing more is written and the failure is kept.
class YamlOut {
 public:
  // The sink is held by reference and must outlive this object.
  explicit YamlOut(const ByteSink& sink) : sink_(sink) {}

  bool Failed() const { return !status_; }
  // Sends the last, partly filled piece. Without this call up to 127 bytes would stay in the
  // buffer.
  Result<void> Finish() {
    Flush();
    return status_;
  }

  void Put(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == '\n') {
        column_ = 0;
      } else if ((b & 0xC0) != 0x80) {
        ++column_;  // one per rune
      }
      buffer_.push_back(s[i]);
      // Pieces are counted in bytes, so one may end in the middle of a rune; the sink must not
      // expect whole characters.
      if (buffer_.size() == kPiece) Flush();
    }
  }
  void NewLine(size_t indent) {
    Put("\n");
    Put(std::string(indent, ' '));
  }
  size_t Column() const { return column_; }

 private:
  void Flush() {
    if (buffer_.empty() || Failed()) {
      // Cleared after a failure too, because Put flushes at exactly kPiece bytes and a buffer left
      // full would grow past that size unnoticed.
      buffer_.clear();
      return;
    }
    auto n = sink_(buffer_);
    // The first error stays, since later flushes stop before they reach the sink.
    if (!n) status_ = std::unexpected(n.error());
    buffer_.clear();
  }

  const ByteSink& sink_;
  std::string buffer_;
  size_t column_ = 0;
  Result<void> status_;
};

// The field's YAML key from its annotation (`yaml:"task-array,omitempty" ...`), else its name.
const std::string& YamlKey(const FD* f) {
  // Lookups from all threads share this cache. The returned reference stays valid after unlocking
  // because std::map does not move its elements and nothing here erases one.
  static std::mutex mu;
  static std::map<const FD*, std::string> keys;
  std::lock_guard lock(mu);
  auto it = keys.find(f);
  if (it != keys.end()) return it->second;
  std::string key = f->name();
  const std::string& tags = f->options().GetExtension(::tagger::tags);
  constexpr std::string_view kItem = "yaml:\"";
  if (const size_t at = tags.find(kItem); at != std::string::npos) {
    const size_t start = at + kItem.size();
    // The key ends at the comma or the closing quote, so yaml:"task-array,omitempty" gives
    // task-array. If neither follows, the field name stays.
    const size_t end = tags.find_first_of(",\"", start);
    if (end != std::string::npos) key = tags.substr(start, end - start);
  }
  return keys.emplace(f, std::move(key)).first->second;
}

// Decides which fields YAML leaves out. A scalar holding its zero value counts as empty even if it
// was set, while a message counts as present as soon as it is set, even with nothing in it.
bool IsEmpty(const pb::Message& m, const pb::Reflection& r, const FD* f) {
  if (f->is_repeated()) return r.FieldSize(m, f) == 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_MESSAGE:
      return !r.HasField(m, f);
    case FD::CPPTYPE_STRING:
      return r.GetString(m, f).empty();
    case FD::CPPTYPE_BOOL:
      return !r.GetBool(m, f);
    case FD::CPPTYPE_INT32:
      return r.GetInt32(m, f) == 0;
    case FD::CPPTYPE_UINT32:
      return r.GetUInt32(m, f) == 0;
    case FD::CPPTYPE_INT64:
      return r.GetInt64(m, f) == 0;
    case FD::CPPTYPE_UINT64:
      return r.GetUInt64(m, f) == 0;
    case FD::CPPTYPE_ENUM:
      return r.GetEnumValue(m, f) == 0;
    case FD::CPPTYPE_FLOAT:
      return r.GetFloat(m, f) == 0;
    case FD::CPPTYPE_DOUBLE:
      return r.GetDouble(m, f) == 0;
  }
  return true;
}

// Looks at one level only: a set but empty embedded message is content, so its key is still
// written with {} as the value.
bool HasContent(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    if (!IsEmpty(m, *r, d->field(i))) return true;
  }
  return false;
}

// A scalar's text, or nothing for a message.
std::string ScalarText(const pb::Message& m, const pb::Reflection& r, const FD* f, int index) {
  // A negative index means a singular field. Reflection has separate getters for singular and
  // repeated fields and does not accept one for the other.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING:
      return rep ? r.GetRepeatedString(m, f, index) : r.GetString(m, f);
    case FD::CPPTYPE_BOOL:
      return (rep ? r.GetRepeatedBool(m, f, index) : r.GetBool(m, f)) ? "true" : "false";
    case FD::CPPTYPE_INT32:
      return std::to_string(rep ? r.GetRepeatedInt32(m, f, index) : r.GetInt32(m, f));
    case FD::CPPTYPE_UINT32:
      return std::to_string(rep ? r.GetRepeatedUInt32(m, f, index) : r.GetUInt32(m, f));
    case FD::CPPTYPE_INT64:
      return std::to_string(rep ? r.GetRepeatedInt64(m, f, index) : r.GetInt64(m, f));
    case FD::CPPTYPE_UINT64:
      return std::to_string(rep ? r.GetRepeatedUInt64(m, f, index) : r.GetUInt64(m, f));
    case FD::CPPTYPE_ENUM:
      // Enums are written as their number, not their name.
      return std::to_string(rep ? r.GetRepeatedEnumValue(m, f, index) : r.GetEnumValue(m, f));
    default:
      return {};
  }
}

// Mapping calls Value, Item or Map for each field, and these call Mapping again for embedded
// messages. Each leaves the cursor at the end of its last line; the next entry starts its own
// line, and Document adds the closing line break.
class YamlWriter {
 public:
  explicit YamlWriter(YamlOut& out) : out_(out) {}

  void Document(const pb::Message& m) {
    // Mapping would write nothing for an empty message, and an empty YAML document reads as null.
    if (!HasContent(m)) {
      out_.Put("{}\n");
      return;
    }
    Mapping(m, 0);
    out_.Put("\n");
  }

 private:
  // A text: plain where it reads back the same (long lines broken at a blank), else quoted.
  // Keys are never broken.
  void Text(std::string_view s, size_t fold_indent, bool key) {
    switch (ChooseStyle(s)) {
      case Style::kDouble:
        // Quoted texts stay on one line whatever their length; folding is done for plain values
        // alone.
        out_.Put(DoubleQuoted(s));
        return;
      case Style::kSingle:
        out_.Put(SingleQuoted(s));
        return;
      case Style::kPlain:
        break;
    }
    if (key) {
      out_.Put(s);
      return;
    }
    bool spaces = false;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == ' ') {
        const bool next_space = i + 1 < s.size() && s[i + 1] == ' ';
        // A reader turns a single line break back into one blank, so the break replaces that
        // blank. Inside a run of blanks this would lose some, so neither the first blank of a run
        // nor a later one is used.
        if (!spaces && out_.Column() > kBestWidth && !next_space) {
          out_.NewLine(fold_indent);
        } else {
          out_.Put(" ");
        }
        spaces = true;
        ++i;
        continue;
      }
      // Moves by whole runes, so the column is right when the next blank is tested.
      size_t n = 1;
      DecodeRune(s, i, &n);
      out_.Put(s.substr(i, n));
      spaces = false;
      i += n;
    }
  }

  // The value after "key:" for a mapping at `indent`.
  void Value(const pb::Message& m, const pb::Reflection& r, const FD* f, int index, size_t indent) {
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      const pb::Message& sub = index >= 0 ? r.GetRepeatedMessage(m, f, index) : r.GetMessage(m, f);
      // A key followed by nothing would read back as null, hence the explicit empty mapping.
      if (!HasContent(sub)) {
        out_.Put(" {}");
        return;
      }
      out_.NewLine(indent + 2);
      Mapping(sub, indent + 2);
      return;
    }
    out_.Put(" ");
    if (f->cpp_type() == FD::CPPTYPE_STRING) {
      // Folded lines must stand deeper than the key they belong to, so they are indented two
      // further.
      Text(ScalarText(m, r, f, index), indent + 2, false);
    } else {
      out_.Put(ScalarText(m, r, f, index));
    }
  }

  // The fields of `m` as a block mapping whose keys stand at `indent`; the cursor is at the
  // place of the first key.
  void Mapping(const pb::Message& m, size_t indent) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    bool first = true;
    // Checking the output here ends the walk soon after the sink fails, instead of formatting the
    // rest for nothing.
    for (int i = 0; i < d->field_count() && !out_.Failed(); ++i) {
      const FD* f = d->field(i);
      if (IsEmpty(m, *r, f)) continue;
      // The first key stands where the caller left the cursor: at the start of the document, after
      // a new line, or right behind a list dash.
      if (!first) out_.NewLine(indent);
      first = false;
      Text(YamlKey(f), indent, true);
      out_.Put(":");
      if (f->is_map()) {
        Map(m, *r, f, indent + 2);
      } else if (f->is_repeated()) {
        const int n = r->FieldSize(m, f);
        for (int k = 0; k < n && !out_.Failed(); ++k) {
          // The dash stands in the same column as the key, which YAML allows for a list inside a
          // mapping; maps are indented two deeper instead.
          out_.NewLine(indent);
          out_.Put("-");
          Item(m, *r, f, k, indent);
        }
      } else {
        Value(m, *r, f, -1, indent);
      }
    }
  }

  // A list item after "- " of a sequence at `indent`.
  void Item(const pb::Message& m, const pb::Reflection& r, const FD* f, int index, size_t indent) {
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      const pb::Message& sub = r.GetRepeatedMessage(m, f, index);
      if (!HasContent(sub)) {
        out_.Put(" {}");
        return;
      }
      out_.Put(" ");
      // The dash and blank take two columns, so the first key behind them lines up with the later
      // ones at indent + 2.
      Mapping(sub, indent + 2);
      return;
    }
    out_.Put(" ");
    if (f->cpp_type() == FD::CPPTYPE_STRING) {
      Text(ScalarText(m, r, f, index), indent + 2, false);
    } else {
      out_.Put(ScalarText(m, r, f, index));
    }
  }

  // A map as a block mapping at `indent`, keys in natural order.
  void Map(const pb::Message& m, const pb::Reflection& r, const FD* f, size_t indent) {
    const FD* key_field = f->message_type()->map_key();
    const FD* value_field = f->message_type()->map_value();
    // Sorting key texts with entry indexes leaves the message itself untouched; the index finds
    // the entry again when its value is written.
    std::vector<std::pair<std::string, int>> keys;
    const int n = r.FieldSize(m, f);
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = r.GetRepeatedMessage(m, f, i);
      keys.emplace_back(ScalarText(entry, *entry.GetReflection(), key_field, -1), i);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
    for (const auto& [key, i] : keys) {
      if (out_.Failed()) return;
      out_.NewLine(indent);
      if (key_field->cpp_type() == FD::CPPTYPE_STRING) {
        // A text key that looks like a number is quoted here, so the string 1 stays a string,
        // while an integer key 1 is written bare below.
        Text(key, indent, true);
      } else {
        out_.Put(key);
      }
      out_.Put(":");
      const pb::Message& entry = r.GetRepeatedMessage(m, f, i);
      // A map entry is a message with singular key and value fields, hence the index -1.
      Value(entry, *entry.GetReflection(), value_field, -1, indent);
    }
  }

  YamlOut& out_;
};

// ---- protobuf text ----

// Message fields as "name: {" ... "}", and an empty one as "name: {}"; texts with their
// UTF-8 as it is, only quotes, backslashes and control bytes escaped.
class MessageBraces final : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& value,
                   pb::TextFormat::BaseTextGenerator* generator) const override {
    std::string out = "\"";
    for (const char c : value) {
      // char may be signed, and a UTF-8 byte would then be negative and pass the control test
      // below; the unsigned copy prevents that.
      const auto b = static_cast<unsigned char>(c);
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\'':
          out += "\\'";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            // Always three octal digits, so a digit that follows in the text cannot join the
            // escape: 1B gives 0, 3, 3 and becomes \033.
            out += '\\';
            out += static_cast<char>('0' + (b >> 6));
            out += static_cast<char>('0' + ((b >> 3) & 7));
            out += static_cast<char>('0' + (b & 7));
          } else {
            out += c;
          }
      }
    }
    out += '"';
    generator->Print(out.data(), out.size());
  }

  void PrintMessageStart(const pb::Message& message, int, int, bool,
                         pb::TextFormat::BaseTextGenerator* generator) const override {
    const bool empty = message.ByteSizeLong() == 0;
    // Start and end calls nest, so a stack matches each end with its own start. It is mutable
    // because the printer's hooks are const, which ties one object to one print at a time.
    empty_.push_back(empty);
    const std::string_view text = empty ? ": {}\n" : ": {\n";
    generator->Print(text.data(), text.size());
  }
  void PrintMessageEnd(const pb::Message&, int, int, bool,
                       pb::TextFormat::BaseTextGenerator* generator) const override {
    const bool empty = empty_.back();
    empty_.pop_back();
    // An empty message was already closed on its opening line.
    if (!empty) generator->Print("}\n", 2);
  }

 private:
  mutable std::vector<bool> empty_;
};

}  // namespace

Result<void> ToJSON(const WorkflowDefinition& document, const ByteSink& sink) {
  if (auto v = Validate(document); !v) return v;
  auto text = WritePlainJSON(document, 2);
  // Nothing has been sent yet, so a failure here leaves the sink untouched.
  if (!text) return std::unexpected(text.error());
  text->push_back('\n');
  return WriteAll(sink, *text);
}

Result<void> ToYAML(const WorkflowDefinition& document, const ByteSink& sink) {
  if (auto v = Validate(document); !v) return v;
  YamlOut out(sink);
  // Document returns no status; a sink failure is kept in the output object and comes back from
  // Finish. By then the sink may already hold earlier pieces.
  YamlWriter(out).Document(document);
  return out.Finish();
}

Result<void> ToProto(const WorkflowDefinition& document, const ByteSink& sink) {
  if (auto v = Validate(document); !v) return v;
  pb::TextFormat::Printer printer;
  // The printer takes ownership of this object and deletes it.
  printer.SetDefaultFieldValuePrinter(new MessageBraces());
  std::string text;
  if (!printer.PrintToString(document, &text)) {
    return Fail("proto: cannot write the workflow document as text");
  }
  // The sink is not called at all for an empty document, unlike in the JSON and YAML writers.
  if (text.empty()) return {};
  auto n = sink(text);
  if (!n) return std::unexpected(n.error());
  return {};
}

// The graph stores addresses of the document, its volumes, files, images and jobs, so the document
// must outlive it and must not be changed in ways that move them. The document is not const
// because names are filled in from the map keys, and those names stay even when an error is
// returned.
Result<std::unique_ptr<WorkflowGraph>> ToDAG(WorkflowDefinition& document) {
  auto g = std::make_unique<WorkflowGraph>();
  const Vertex doc = &document;
  const Vertex completion = g->Completion();
  // Map order carries no meaning; sorted keys make the walk, and so the first error
  // reported, the same on every run.
  auto sorted_keys = [](const auto& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [key, value] : map) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
  };

  auto& volumes = *document.mutable_volumes();
  for (const std::string& key : sorted_keys(volumes)) {
    Doc::Volume& volume = volumes.at(key);
    // The map key is the name; whatever the field held before is overwritten.
    volume.set_name(key);
    g->AddEdge(doc, &volume);
    g->AddEdge(&volume, completion);
    for (const auto& file : volume.ingress()) g->AddEdge(&volume, &file);
    // Output files lead on to completion, so the graph ends after the files a job produces and not
    // just after the job.
    for (const auto& file : volume.egress()) {
      g->AddEdge(&volume, &file);
      g->AddEdge(&file, completion);
    }
  }

  std::map<std::string, Vertex> images;
  auto& jobs = *document.mutable_jobs();
  for (const std::string& key : sorted_keys(jobs)) {
    Doc::Job& job = jobs.at(key);
    job.set_name(key);
    // Equal locations with equal secrets are one image; jobs without one share the absent
    // image, held by the empty location record.
    const Vertex own_image =
        job.has_image() ? static_cast<Vertex>(&job.image()) : &Doc::URI::default_instance();
    const std::string image_key = MessageString(job.has_image() ? &job.image() : nullptr);
    Vertex image;
    if (auto it = images.find(image_key); it != images.end()) {
      image = it->second;
    } else {
      // The first job with a given image supplies the vertex; later jobs with an equal image are
      // linked to that same address.
      image = own_image;
      g->AddEdge(doc, image);
      images.emplace(image_key, image);
    }
    g->AddEdge(image, &job);
    g->AddEdge(&job, completion);

    for (const std::string& name : sorted_keys(job.mounts())) {
      auto it = volumes.find(name);
      if (it == volumes.end()) return Fail("job mount volume not declared: " + name);
      const Doc::Volume& volume = it->second;
      g->AddEdge(&volume, &job);
      // Input files come before the job and output files after it, so the path runs from volume to
      // input file to job to output file.
      for (const auto& file : volume.ingress()) g->AddEdge(&file, &job);
      for (const auto& file : volume.egress()) g->AddEdge(&job, &file);
    }
    for (const std::string& name : job.requires_()) {
      // The lookup goes to the full map, so a job may require one that comes later in key order.
      auto it = jobs.find(name);
      if (it == jobs.end()) {
        return Fail("job required ancestor not declared: " + name + " (" + job.name() + ")");
      }
      // A self-requirement is reported by name here, ahead of the general cycle test.
      if (&it->second == &job) return Fail("job required itself as an ancestor: " + name);
      g->AddEdge(&it->second, &job);
    }
  }
  // Runs once all edges are in, since a cycle such as two jobs requiring each other shows up just
  // when both edges exist.
  if (g->HasCycles()) return Fail("definition has cycles");
  return g;
}

AssertOption WithFuncOrVar(std::string name, std::any value) {
  return AssertOption(std::move(name), std::move(value));
}

const std::vector<AssertOption>& AssertOptions() {
  using Texts = std::vector<std::string>;
  // Built once on the first call and shared by later ones. Each value goes in as a std::any
  // holding a std::vector<std::string>, so a reader must cast to exactly that type.
  static const std::vector<AssertOption> options = {
      WithFuncOrVar("affinities", Texts{"NUMA", "SOCKET", "CORE"}),
      WithFuncOrVar("gpuSupport", Texts{"CUDA", "ROCM"}),
      WithFuncOrVar("volumeTypes", Texts{"PERSISTENT", "EPHEMERAL"}),
      WithFuncOrVar("mpiImplementations", Texts{"ompi", "openmpi", "mpich", "pmix"}),
  };
  return options;
}

}  // namespace ow::api::v1
