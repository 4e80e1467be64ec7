#pragma once
// The error of every operation on the time database, with the text the window shows.
#include <expected>
#include <string>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::desktop::time {

struct TimeStoreError {
  enum class Kind { sqlite, io, writer_disabled, message };
  Kind kind = Kind::message;
  int sqlite_code = 0;  // SQLite's extended result code, for `sqlite`
  std::string text;     // SQLite's or the system's message, the writer's reason, or the message

  static TimeStoreError from_sqlite(const sqlite::Error& e) { return {Kind::sqlite, e.code, e.message}; }
  static TimeStoreError io(std::string message) { return {Kind::io, 0, std::move(message)}; }
  static TimeStoreError writer_disabled(std::string why) { return {Kind::writer_disabled, 0, std::move(why)}; }
  static TimeStoreError message(std::string text) { return {Kind::message, 0, std::move(text)}; }

  // What the integrity check found in a file SQLite still opened.
  static TimeStoreError malformed(std::string detail);
  // The file itself is damaged or no database: no retry will read it.
  bool damaged_file() const;

  // "SQLite: {}", "io: {}", "writer disabled: {}" or the message alone.
  std::string display() const;
  operator std::string() const { return display(); }
};

template <class T>
using TimeResult = std::expected<T, TimeStoreError>;

inline std::unexpected<TimeStoreError> sqlite_failure(const sqlite::Error& e) {
  return std::unexpected(TimeStoreError::from_sqlite(e));
}

}  // namespace pellakin::desktop::time
