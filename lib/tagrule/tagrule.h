// Configuration of the struct-tag assertion evaluator: named functions and
// variables that assertion expressions may refer to. Only the configuration
// is here; the agent evaluates no assertions.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

namespace ow::lib::tagrule {

class TagRule {
 public:
  // Stores `value` under `name`, replacing an earlier entry of that name.
  void SetFuncOrVar(std::string name, std::any value) {
    funcs_or_vars_[std::move(name)] = std::move(value);
  }
  const std::any* FindFuncOrVar(const std::string& name) const {
    auto it = funcs_or_vars_.find(name);
    return it == funcs_or_vars_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::any> funcs_or_vars_;
};

using Option = std::function<void(TagRule&)>;

inline Option WithFuncOrVar(std::string name, std::any value) {
  return [name = std::move(name), value = std::move(value)](TagRule& rule) {
    rule.SetFuncOrVar(name, value);
  };
}

}  // namespace ow::lib::tagrule
