#pragma once
// Paths taken as text only: no file system access, so they say nothing about links.
#include <string>
#include <string_view>

namespace pellakin::fs {

// Absolute and lexically tidy: empty and "." parts dropped, ".." removes the part before it
// (and is dropped at the top); always begins with "/".
std::string normalize_path(std::string_view path);

// Whether `path` equals `root` or lies below it, compared byte for byte.
bool path_under_root(std::string_view path, std::string_view root);

}  // namespace pellakin::fs
