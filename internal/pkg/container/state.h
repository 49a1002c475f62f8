// The state manager: one state record per container, cached, persisted in the
// "state" store (protobuf binary form, 0600) and announced to a hook after every
// save. Records handed out are immutable snapshots: a writer copies, changes and
// saves, so no reader sees a record change under it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/pkg/persistence/persistence.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::container {

using State = orbweave::api::v1::ContainerStateResponse;
using StatePtr = std::shared_ptr<const State>;
using StateNotifyFn = std::function<void(const std::string& id, const State& state)>;

class StateManager {
 public:
  StateManager(std::unique_ptr<persistence::Store> store, StateNotifyFn notify);

  // Caches, persists and (with `notify`) announces. The hook runs after the state lock
  // is released, one hook call at a time in the order of the saves.
  Result<> Save(State record, bool notify = true);
  Result<StatePtr> Get(const std::string& id);
  std::vector<StatePtr> List();
  // The key of every stored record, also of one that cannot be read (cut short by a crash).
  std::vector<std::string> Keys();
  void Destroy(const std::string& id);
  // Blocks until the container's STOPPED record is saved (or the record destroyed);
  // returns at once when nothing is to be waited for.
  void WaitStop(const std::string& id);
  // The same, given up when `ctx` is done (cancelled or past its deadline): false then.
  bool WaitStop(const std::string& id, const Context& ctx);

 private:
  struct Latch {
    std::mutex mu;
    std::condition_variable_any cv;
    bool released = false;
    void Release();
    void Wait();
    bool Wait(const Context& ctx);
  };

  std::unique_ptr<persistence::Store> store_;
  StateNotifyFn notify_;
  std::shared_mutex mu_;
  std::map<std::string, StatePtr> states_;
  std::map<std::string, std::shared_ptr<Latch>> wait_stop_;
  std::mutex notify_mu_;
};

}  // namespace ow::container
