// Bytes several readers hold at once (a process's output fanned out to its clients). However
// many hold them they take one copy of memory, so a ledger of held bytes counts them once: from
// the moment a first holder takes them to the moment its last lets go.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace ow {

class SharedChunk {
 public:
  // `source`: what made it (a relay), the same for every chunk its readers share.
  explicit SharedChunk(std::string bytes, const void* source = nullptr)
      : bytes_(std::move(bytes)), source_(source) {}
  const std::string& Bytes() const { return bytes_; }
  const void* Source() const { return source_; }
  size_t Size() const { return bytes_.size(); }
  // One more holder: true for the first of them (none held it before).
  bool Hold() const { return holders_.fetch_add(1, std::memory_order_acq_rel) == 0; }
  // One holder fewer: true for the last of them.
  bool LetGo() const { return holders_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  std::string bytes_;
  const void* const source_;
  mutable std::atomic<size_t> holders_{0};
};

using SharedBytes = std::shared_ptr<const SharedChunk>;

}  // namespace ow
