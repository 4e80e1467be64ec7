#pragma once
// A process-wide maker of one kind of worker (a face detector, a text recogniser): the product's
// own unless a test installed another. Setting an empty maker goes back to the product's.
#include <functional>
#include <memory>
#include <mutex>

#include "base/core/result.hpp"

namespace pellakin::desktop::video {

template <class T>
class ReplaceableMaker {
 public:
  using Maker = std::function<Result<std::unique_ptr<T>>()>;
  using Standard = Result<std::unique_ptr<T>> (*)();

  explicit ReplaceableMaker(Standard standard) : standard_(standard) {}

  void set(Maker maker) {
    std::lock_guard guard(mutex_);
    maker_ = std::move(maker);
  }

  // Runs the maker outside the lock: a slow maker never holds up a replacement or another make.
  Result<std::unique_ptr<T>> make() const {
    Maker maker;
    {
      std::lock_guard guard(mutex_);
      maker = maker_;
    }
    return maker ? maker() : standard_();
  }

 private:
  mutable std::mutex mutex_;
  Maker maker_;
  Standard standard_;
};

}  // namespace pellakin::desktop::video
