#pragma once
// The schema a new database file gets: what replaying every schema script on an empty database
// leaves, written once at build time (fresh_schema/dump_fresh_schema.cpp) and run as one script.
#include <cstddef>
#include <span>
#include <string_view>

namespace pellakin::db {

extern const std::string_view FRESH_SCHEMA;

// The database FRESH_SCHEMA makes, with SCHEMA_VERSION as its user_version, as an image of
// FRESH_IMAGE_SIZE bytes: zeros except for the parts listed, each at its offset.
struct ImagePart {
  std::size_t offset;
  std::string_view bytes;
};
extern const std::size_t FRESH_IMAGE_SIZE;
extern const std::span<const ImagePart> FRESH_IMAGE;

}  // namespace pellakin::db
