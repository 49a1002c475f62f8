// Text templates in the manner of Go's text/template, with the features the
// credential templates use: custom delimiters, actions holding pipelines of
// function calls with literal arguments, parentheses, trim markers, comments,
// the built-in functions print, printf, println, len, not, and, or, eq and ne,
// functions of the caller's own, and missing keys as errors (a template runs
// with no data, so any field reference fails). Error texts follow Go's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace ow::lib::gotemplate {

struct Nil {
  bool operator==(const Nil&) const = default;
};
using Value = std::variant<Nil, std::string, std::int64_t, bool>;

struct Function {
  int arity = 0;  // -1 for any number
  std::function<Result<Value>(const std::vector<Value>& args)> call;
};
using FuncMap = std::map<std::string, Function, std::less<>>;

class Template {
 public:
  Template(std::string name, std::string left = "{{", std::string right = "}}");
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  Template& Funcs(FuncMap funcs);
  // "template: <name>:<line>: <what>" on failure, as Go's parser reports it.
  Result<> Parse(std::string_view text);
  // Runs the parsed template with no data. Failures read
  // "template: <name>:<line>:<col>: executing \"<name>\" at <<node>>: <what>".
  Result<std::string> Execute() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ow::lib::gotemplate
