#include "desktop/testing/another_user.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellakin::desktop::testing {

bool sees_another_users_folders() {
  struct stat top {};
  return ::geteuid() == 0 || (::stat("/", &top) == 0 && top.st_uid != ::geteuid());
}

std::string words_as_another_user(const std::function<std::string()>& words_of) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    const std::string words = words_of();
    (void)!::write(out[1], words.data(), words.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string words;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) words.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return words;
}

}  // namespace pellakin::desktop::testing
