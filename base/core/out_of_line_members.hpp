#pragma once
// A large record's constructors, assignments and destructor declared in its header and
// defaulted once in its own file, so that the many files that copy or move one do not each
// compile them.
//
//   struct Task { ...  PELLAKIN_OUT_OF_LINE_MEMBERS(Task); };   // task.hpp
//   PELLAKIN_DEFAULT_MEMBERS(Task)                               // task.cpp

#define PELLAKIN_OUT_OF_LINE_MEMBERS(T) \
  T();                                  \
  T(const T&);                          \
  T(T&&) noexcept;                      \
  T& operator=(const T&);               \
  T& operator=(T&&) noexcept;           \
  ~T()

#define PELLAKIN_DEFAULT_MEMBERS(T)            \
  T::T() = default;                            \
  T::T(const T&) = default;                    \
  T::T(T&&) noexcept = default;                \
  T& T::operator=(const T&) = default;         \
  T& T::operator=(T&&) noexcept = default;     \
  T::~T() = default;
