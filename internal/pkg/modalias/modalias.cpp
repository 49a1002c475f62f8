/*
 * Turns modalias texts into matchers and compares them field by field. Parse picks a parser by
 * prefix; the parser runs one anchored expression over the rest of the text, and the captured
 * groups become fields that know their width and whether they are a wildcard. Match first checks
 * that both sides are of the same kind, then asks each pair of fields. The text-based matching of
 * the base class goes through the same parsers by way of ParseSameKind. List feeds the host's
 * sysfs files to Parse and collects what it accepts.
 */
#include "internal/pkg/modalias/modalias.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace ow::modalias {

Matcher::~Matcher() = default;

bool Matcher::MatchOne(const std::vector<MatcherPtr>& others) const {
  // Null elements are passed over, so a list with gaps is fine.
  return std::any_of(others.begin(), others.end(),
                     [this](const MatcherPtr& m) { return m != nullptr && Match(*m); });
}

bool Matcher::MatchString(std::string_view text) const {
  // A parse error ends here as a plain false. The text is parsed anew on each call; a caller
  // testing the same texts often does better to keep the parsed matchers and use MatchOne.
  auto other = ParseSameKind(text);
  return other && Match(**other);
}

bool Matcher::MatchOneString(const std::vector<std::string>& texts) const {
  return std::any_of(texts.begin(), texts.end(),
                     [this](const std::string& t) { return MatchString(t); });
}

namespace {

// RE2 runs in linear time: an alias read from the host or a configuration file
// can't make matching blow up.
const RE2& CpuAliasMatch() {
  // Built on first use and never freed, so it is there for other static initializers and during
  // program exit alike. The repeated feature group is non-capturing, which keeps the captures at
  // the five that ParseCPU reads.
  static const RE2* const re =
      new RE2(R"(^type:([[:alnum:]]+|\*{1}),ven([[:xdigit:]]{4}|\*{1})fam([[:xdigit:]]{4}|\*{1}))"
              R"(mod([[:xdigit:]]{4}|\*{1}):feature:((?:,?[[:xdigit:]]{4},?){1,}|\*{1})$)");
  return *re;
}

const RE2& PciAliasMatch() {
  // Widths are exact: a field is eight (or two) digits or a single "*", so "v10DE" and "v000010D*"
  // are both refused.
  static const RE2* const re =
      new RE2(R"(^v([[:xdigit:]]{8}|\*{1})d([[:xdigit:]]{8}|\*{1})sv([[:xdigit:]]{8}|\*{1}))"
              R"(sd([[:xdigit:]]{8}|\*{1})bc([[:xdigit:]]{2}|\*{1})sc([[:xdigit:]]{2}|\*{1}))"
              R"(i([[:xdigit:]]{2}|\*{1})$)");
  return *re;
}

const RE2& UsbAliasMatch() {
  // Field letters such as "d" and "dc" are hexadecimal digits too; the fixed widths tell them
  // apart. In "p082Dd0011dcEF" the product is 082D, the next field 0011 and the class EF.
  static const RE2* const re =
      new RE2(R"(^v([[:xdigit:]]{4}|\*{1})p([[:xdigit:]]{4}|\*{1})d([[:xdigit:]]{4}|\*{1}))"
              R"(dc([[:xdigit:]]{2}|\*{1})dsc([[:xdigit:]]{2}|\*{1})dp([[:xdigit:]]{2}|\*{1}))"
              R"(ic([[:xdigit:]]{2}|\*{1})isc([[:xdigit:]]{2}|\*{1})ip([[:xdigit:]]{2}|\*{1}))"
              R"(in([[:xdigit:]]{2}|\*{1})$)");
  return *re;
}

// The expressions are constants: one that doesn't compile ends the program at start-up.
[[maybe_unused]] const bool kExpressionsCompiled = [] {
  for (const RE2* re : {&CpuAliasMatch(), &PciAliasMatch(), &UsbAliasMatch()}) {
    if (!re->ok()) {
      fmt::print(stderr, "modalias expression: {}\n", re->error());
      std::abort();
    }
  }
  return true;
}();

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, hence the step through unsigned char. Digits and "*"
  // come out unchanged.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct alnumString {
  std::string value;
  bool wildcard = false;
  bool Match(const alnumString& o) const { return wildcard || o.wildcard || value == o.value; }
};

struct hexString {
  std::string value;
  uint8_t size = 0;
  bool wildcard = false;
  bool Match(const hexString& o) const {
    // The width is compared even when one side is a wildcard. It is the field's nominal width
    // given by the parser, not the length of the text, so "*" in a four-digit field still has size
    // 4.
    return size == o.size && (wildcard || o.wildcard || value == o.value);
  }
};

struct hexStringSlice {
  std::vector<std::string> value;
  uint8_t size = 0;
  bool wildcard = false;
  // One shared element is enough, unlike the other fields, which compare whole: {0080, 0081}
  // matches {0000, 0080}. The search runs over both lists, so its cost is the product of their
  // lengths.
  bool Match(const hexStringSlice& o) const {
    if (size != o.size) return false;
    if (wildcard || o.wildcard) return true;
    for (const auto& v : value) {
      if (std::find(o.value.begin(), o.value.end(), v) != o.value.end()) return true;
    }
    return false;
  }
};

// The text keeps its case, so "X86" and "x86" are different CPU types.
alnumString NewAlnumString(std::string_view s) { return {std::string(s), s == "*"}; }

hexString NewHexString(std::string_view s, uint8_t size) { return {Upper(s), size, s == "*"}; }

hexStringSlice NewHexStringSlice(std::string_view s, uint8_t size) {
  hexStringSlice out{{}, size, s == "*"};
  if (out.wildcard) {
    out.value = {"*"};
    return out;
  }
  // Feature lists usually start with a comma. Left in place, it would give an empty first element,
  // and two such lists would match on that alone: ",0000,0001" has to become "0000,0001" before
  // the split.
  std::string_view trimmed = s;
  while (!trimmed.empty() && trimmed.front() == ',') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ',') trimmed.remove_suffix(1);
  const std::string upper = Upper(trimmed);
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = upper.find(',', start);
    // For the last element comma is npos; the count is then far too large and substr stops at the
    // end of the text.
    out.value.push_back(upper.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Matches `body` against `re` and returns its N captured groups.
template <std::size_t N>
bool Capture(const RE2& re, std::string_view body, std::array<std::string_view, N>& groups) {
  // RE2 wants an array of pointers to Arg, each Arg pointing at its target, hence three arrays in
  // step. The pieces refer to the characters of `body` without copying, so the groups are valid
  // only as long as that text.
  std::array<re2::StringPiece, N> pieces;
  std::array<RE2::Arg, N> args;
  std::array<const RE2::Arg*, N> arg_ptrs;
  for (std::size_t i = 0; i < N; ++i) {
    args[i] = RE2::Arg(&pieces[i]);
    arg_ptrs[i] = &args[i];
  }
  // A partial match covers the whole text here because the expressions carry "^" and "$". In RE2's
  // default mode "$" means the very end, so even a trailing newline makes the match fail. N must
  // not exceed the number of groups in the expression.
  if (!RE2::PartialMatchN(re2::StringPiece(body.data(), body.size()), re, arg_ptrs.data(),
                          static_cast<int>(N))) {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i)
    groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
  return true;
}

// Text without the prefix comes back as it is, which lets the kind parsers take an alias either
// way.
std::string_view StripPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

class cpuModalias final : public Matcher {
 public:
  alnumString cpu_type;
  hexString vendor, family, model;
  hexStringSlice features;

  bool Match(const Matcher& other) const override {
    // The cast gives null for another kind, so a CPU pattern made only of wildcards still doesn't
    // match a PCI or USB alias.
    const auto* o = dynamic_cast<const cpuModalias*>(&other);
    return o != nullptr && cpu_type.Match(o->cpu_type) && vendor.Match(o->vendor) &&
           family.Match(o->family) && model.Match(o->model) && features.Match(o->features);
  }

 protected:
  // Only "cpu:" is stripped there, so a text with another kind's prefix fails the expression and
  // counts as no match.
  Result<MatcherPtr> ParseSameKind(std::string_view text) const override { return ParseCPU(text); }
};

class pciModalias final : public Matcher {
 public:
  // Each field added here needs a capture in the expression, an assignment in ParsePCI and a term
  // in Match.
  hexString vendor, device, sub_vendor, sub_device, bus_class, bus_sub_class, pci_interface;

  bool Match(const Matcher& other) const override {
    const auto* o = dynamic_cast<const pciModalias*>(&other);
    return o != nullptr && vendor.Match(o->vendor) && device.Match(o->device) &&
           sub_vendor.Match(o->sub_vendor) && sub_device.Match(o->sub_device) &&
           bus_class.Match(o->bus_class) && bus_sub_class.Match(o->bus_sub_class) &&
           pci_interface.Match(o->pci_interface);
  }

 protected:
  Result<MatcherPtr> ParseSameKind(std::string_view text) const override { return ParsePCI(text); }
};

class usbModalias final : public Matcher {
 public:
  hexString device_vendor, device_product, bcd_device, device_class, device_subclass,
      device_protocol, interface_class, interface_subclass, interface_protocol, interface_name;

  bool Match(const Matcher& other) const override {
    const auto* o = dynamic_cast<const usbModalias*>(&other);
    return o != nullptr && device_vendor.Match(o->device_vendor) &&
           device_product.Match(o->device_product) && bcd_device.Match(o->bcd_device) &&
           device_class.Match(o->device_class) && device_subclass.Match(o->device_subclass) &&
           device_protocol.Match(o->device_protocol) && interface_class.Match(o->interface_class) &&
           interface_subclass.Match(o->interface_subclass) &&
           interface_protocol.Match(o->interface_protocol) &&
           interface_name.Match(o->interface_name);
  }

 protected:
  Result<MatcherPtr> ParseSameKind(std::string_view text) const override { return ParseUSB(text); }
};

}  // namespace

// For "cpu:type:x86,ven0000fam0006mod003F:feature:,0000,0001" the groups are "x86", "0000",
// "0006", "003F" and ",0000,0001". The sizes passed below repeat the digit counts of the
// expression. The fields copy their text, so the matcher outlives `alias`.
Result<MatcherPtr> ParseCPU(std::string_view alias) {
  std::array<std::string_view, 5> g;
  if (!Capture(CpuAliasMatch(), StripPrefix(alias, "cpu:"), g)) {
    return Fail(fmt::format("{} is not a valid CPU modalias", alias));
  }
  auto m = std::make_shared<cpuModalias>();
  m->cpu_type = NewAlnumString(g[0]);
  m->vendor = NewHexString(g[1], 4);
  m->family = NewHexString(g[2], 4);
  m->model = NewHexString(g[3], 4);
  m->features = NewHexStringSlice(g[4], 4);
  return m;
}

Result<MatcherPtr> ParsePCI(std::string_view alias) {
  std::array<std::string_view, 7> g;
  if (!Capture(PciAliasMatch(), StripPrefix(alias, "pci:"), g)) {
    // The message quotes the alias as it was passed in, prefix included.
    return Fail(fmt::format("{} is not a valid PCI modalias", alias));
  }
  auto m = std::make_shared<pciModalias>();
  m->vendor = NewHexString(g[0], 8);
  m->device = NewHexString(g[1], 8);
  m->sub_vendor = NewHexString(g[2], 8);
  m->sub_device = NewHexString(g[3], 8);
  m->bus_class = NewHexString(g[4], 2);
  m->bus_sub_class = NewHexString(g[5], 2);
  m->pci_interface = NewHexString(g[6], 2);
  return m;
}

Result<MatcherPtr> ParseUSB(std::string_view alias) {
  std::array<std::string_view, 10> g;
  if (!Capture(UsbAliasMatch(), StripPrefix(alias, "usb:"), g)) {
    return Fail(fmt::format("{} is not a valid USB modalias", alias));
  }
  auto m = std::make_shared<usbModalias>();
  // The group numbers follow the order of the fields in the text; swapping two of equal width
  // would still parse and only show up as wrong matches.
  m->device_vendor = NewHexString(g[0], 4);
  m->device_product = NewHexString(g[1], 4);
  m->bcd_device = NewHexString(g[2], 4);
  m->device_class = NewHexString(g[3], 2);
  m->device_subclass = NewHexString(g[4], 2);
  m->device_protocol = NewHexString(g[5], 2);
  m->interface_class = NewHexString(g[6], 2);
  m->interface_subclass = NewHexString(g[7], 2);
  m->interface_protocol = NewHexString(g[8], 2);
  m->interface_name = NewHexString(g[9], 2);
  return m;
}

Result<MatcherPtr> Parse(std::string_view alias) {
  using parser = Result<MatcherPtr> (*)(std::string_view);
  static constexpr std::pair<std::string_view, parser> kAliasParsers[] = {
      {"pci:", ParsePCI}, {"cpu:", ParseCPU}, {"usb:", ParseUSB}};
  for (const auto& [prefix, parse] : kAliasParsers) {
    // The parser gets the alias with its prefix and strips it itself. Prefixes are compared with
    // regard to case, so "PCI:" is not recognized.
    if (alias.starts_with(prefix)) return parse(alias);
  }
  return Fail(fmt::format("alias {} doesn't contain a recognized prefix", alias));
}

Result<std::vector<MatcherPtr>> List(const osfs::FileSystem& fsys) {
  static const std::map<std::string, std::string> kModaliasPaths = {
      {"pci", "/sys/bus/pci/devices/*/modalias"},
      {"usb", "/sys/bus/usb/devices/*/modalias"},
      {"cpu", "/sys/devices/system/cpu/modalias"},
  };
  // Globbing and reading are optional abilities of a file system, found by cast; without both,
  // List fails before it touches a file.
  const auto* glob_fs = dynamic_cast<const osfs::GlobFS*>(&fsys);
  const auto* read_fs = dynamic_cast<const osfs::ReadFileFS*>(&fsys);
  std::vector<MatcherPtr> aliases;
  for (const auto& [kind, pattern] : kModaliasPaths) {
    if (glob_fs == nullptr || read_fs == nullptr) {
      return Fail(fmt::format("while listing modalias {}: glob not supported", pattern));
    }
    auto paths = glob_fs->Glob(pattern);
    if (!paths) return Fail(Wrap("while listing modalias " + pattern, std::move(paths.error())));
    for (const auto& path : *paths) {
      auto content = read_fs->ReadFile(path);
      // One file that can't be read fails the whole listing, and the aliases gathered so far are
      // dropped.
      if (!content) return Fail(Wrap("while reading " + path, std::move(content.error())));
      std::string_view text = *content;
      // The files end in a newline, which the expressions would refuse.
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
      }
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
      }
      // The kind comes from the text's own prefix, not from the directory it was found in. A text
      // that doesn't parse is skipped without an error, and equal aliases of several devices are
      // all kept.
      if (auto m = Parse(text); m) aliases.push_back(std::move(*m));
    }
  }
  return aliases;
}

}  // namespace ow::modalias
