/*
 * Builds contexts as a chain in which each child holds its parent. The constructor does the
 * merging: it takes over the earlier deadline and either shares the parent's stop state or links a
 * new one to it. Value lookups walk the chain upwards from the context asked.
 */
#include "lib/base/context.h"

namespace ow {

struct Context::Private {
  ContextPtr parent;
  const void* key;
  std::shared_ptr<const void> value;
  std::optional<Clock::time_point> deadline;
  // False for a child that only adds a value: it can never be cancelled apart from its parent.
  bool own_cancel;
};

Context::Context(Private p)
    : parent_(std::move(p.parent)), key_(p.key), value_(std::move(p.value)), deadline_(p.deadline) {
  if (parent_) {
    // The parent's deadline is already the earliest of its own chain, so looking one level up is
    // enough.
    if (parent_->deadline_ && (!deadline_ || *parent_->deadline_ < *deadline_)) {
      deadline_ = parent_->deadline_;
    }
    if (!p.own_cancel) {
      stop_ = parent_->stop_;  // shares the parent's cancellation
    } else {
      // The callback holds a copy of the stop source, not `this`. If the parent is already
      // cancelled it runs right here, so the child starts out cancelled.
      std::stop_source mine = stop_;
      parent_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          parent_->stop_.get_token(),
          std::function<void()>([mine]() mutable { mine.request_stop(); }));
    }
  }
}

Context::~Context() = default;

ContextPtr Context::Background() {
  static const ContextPtr root =
      std::make_shared<Context>(Private{nullptr, nullptr, nullptr, std::nullopt, true});
  return root;
}

ContextPtr Context::MakeChild(const void* key, std::shared_ptr<const void> value,
                              std::optional<Clock::time_point> deadline) const {
  return std::make_shared<Context>(
      Private{shared_from_this(), key, std::move(value), deadline, false});
}

std::pair<ContextPtr, std::function<void()>> Context::WithCancel() const {
  auto child =
      std::make_shared<Context>(Private{shared_from_this(), nullptr, nullptr, std::nullopt, true});
  // The returned function keeps only the stop state alive, not the context, and calling it again
  // has no effect.
  std::stop_source src = child->stop_;
  return {child, [src]() mutable { src.request_stop(); }};
}

std::pair<ContextPtr, std::function<void()>> Context::WithDeadline(
    Clock::time_point deadline) const {
  auto child =
      std::make_shared<Context>(Private{shared_from_this(), nullptr, nullptr, deadline, true});
  std::stop_source src = child->stop_;
  return {child, [src]() mutable { src.request_stop(); }};
}

bool Context::Done() const { return Cancelled() || DeadlineExceeded(); }

const void* Context::FindValue(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // Keys are compared by address, and the nearest match wins, so a child's value hides its
    // parent's.
    if (c->key_ == key) return c->value_.get();
  }
  return nullptr;
}

std::shared_ptr<const void> Context::FindShared(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // Sharing ownership lets the value outlive the context it was found in.
    if (c->key_ == key) return c->value_;
  }
  return nullptr;
}

}  // namespace ow
