#include "desktop/src/time/store/time_store_error.hpp"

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

}  // namespace pellakin::desktop::time
