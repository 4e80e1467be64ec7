#pragma once
// std::string's members come from libstdc++'s shared library, as they do before C++20: the
// library drops its own extern declaration in C++20 mode (it lacks the newer members, which
// std_instances.cpp compiles once), so every file and batch generated its own copy of each
// member it called. Not under ThreadSanitizer, which sees only what our files compile.
#include <string>

#if !defined(__SANITIZE_THREAD__)
extern template class std::basic_string<char>;
#endif
