#include "desktop/src/time/store/time_store_error.hpp"

#include <sqlite3.h>

namespace pellakin::desktop::time {

std::string TimeStoreError::display() const {
  switch (kind) {
    case Kind::sqlite: return "SQLite: " + text;
    case Kind::io: return "io: " + text;
    case Kind::writer_disabled: return "writer disabled: " + text;
    case Kind::message: break;
  }
  return text;
}

bool TimeStoreError::damaged_file() const {
  const int primary = sqlite_code & 0xff;
  return kind == Kind::sqlite && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

TimeStoreError TimeStoreError::malformed(std::string detail) {
  return {Kind::sqlite, SQLITE_CORRUPT, "database disk image is malformed (" + std::move(detail) + ")"};
}

}  // namespace pellakin::desktop::time
