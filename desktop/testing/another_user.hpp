#pragma once
// Test helper: a question answered as uid 65534 where the test runs as root, for the paths of
// another user's folders.
#include <functional>
#include <string>

namespace pellakin::desktop::testing {

// Whether this process sees folders of another user: a user namespace of an earlier row (the
// small file system's, for a user other than root) shows root's folders as this user's own.
bool sees_another_users_folders();

// What `words_of` gives, run in a child process, as uid 65534 when this process is root.
std::string words_as_another_user(const std::function<std::string()>& words_of);

}  // namespace pellakin::desktop::testing
