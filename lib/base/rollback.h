// Rollback: undo steps registered in order, run in reverse unless committed.
//
// A set-up that makes several things (a listener, a mount, a child process)
// registers the undo of each right after it succeeds; if any later step fails
// the guard's destructor takes everything back, newest first. Commit() keeps
// what was made; Run() undoes now (a stop sequence).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ow {

class Rollback {
 public:
  Rollback() = default;
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  Rollback(Rollback&& other) noexcept : steps_(std::exchange(other.steps_, {})) {}
  Rollback& operator=(Rollback&& other) noexcept {
    if (this != &other) {
      Run();
      steps_ = std::exchange(other.steps_, {});
    }
    return *this;
  }
  ~Rollback() { Run(); }

  // Registers the undo of a step that has just succeeded; `name` is for diagnostics.
  void Add(std::string name, std::function<void()> undo) {
    steps_.push_back(Step{std::move(name), std::move(undo)});
  }
  void Add(std::function<void()> undo) { Add(std::string(), std::move(undo)); }

  // Keeps everything: the registered steps are dropped without running.
  void Commit() { steps_.clear(); }

  // Hands the registered steps to another guard (which runs them after its own).
  void MoveInto(Rollback& outer) {
    for (auto& step : steps_) outer.steps_.push_back(std::move(step));
    steps_.clear();
  }

  // Undoes now, newest first. Each step runs once, even if a step registers more.
  void Run() {
    while (!steps_.empty()) {
      Step step = std::move(steps_.back());
      steps_.pop_back();
      if (step.undo) step.undo();
    }
  }

  bool Empty() const { return steps_.empty(); }
  std::size_t Size() const { return steps_.size(); }
  // Names of the pending steps, oldest first.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    names.reserve(steps_.size());
    for (const auto& step : steps_) names.push_back(step.name);
    return names;
  }

 private:
  struct Step {
    std::string name;
    std::function<void()> undo;
  };
  std::vector<Step> steps_;
};

}  // namespace ow
