/*
 * Collects error texts under a lock and sets an event on each post; Take returns and empties the
 * list in one locked step.
 */
#include "engine/ErrorMailbox.h"

#include <utility>

namespace engine {

void TErrorMailbox::Post(std::string text) {
  {
    platform::ScopedLock guard(lock_);
    texts_.push_back(std::move(text));
  }
  posted_.Set();
}

std::vector<std::string> TErrorMailbox::Take() {
  platform::ScopedLock guard(lock_);
  return std::exchange(texts_, {});
}

}  // namespace engine
