#pragma once
// The model lists of the sync request: which cached entries are listed and what the service
// gets of each, and the digest that tells an unchanged set of lists from a changed one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/providers/model_cache.hpp"

namespace pellakin::connector {

struct ModelCursor {
  const std::vector<providers::Listed>* list = nullptr;
  std::size_t position = 0;
  int remaining = 60;  // calls still allowed
};

// The next listable entry as its object (keys sorted on the wire), or nothing when the list or
// the allowance is used up. Hidden entries and ids that are too long or malformed are passed over.
std::optional<Json> next_model_entry(ModelCursor& cursor);

// SipHash-1-3 (zero keys) of the compact sorted text and a 0xFF byte, with "source" taken out of
// every object member of an object (one level only).
uint64_t json_digest(const Json& value);

}  // namespace pellakin::connector
