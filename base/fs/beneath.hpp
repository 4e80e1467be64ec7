#pragma once
// Opening a file below a folder without ever leaving it: the path is walked one component at a
// time from the folder's descriptor and no link is followed, so a component swapped for a link
// after a check cannot send the open elsewhere.
#include <sys/types.h>

#include <expected>
#include <string_view>

#include "base/fs/fd.hpp"

namespace pellakin::fs {

struct BeneathOptions {
  int flags = 0;           // for the last component; O_NOFOLLOW and O_CLOEXEC are always added
  mode_t mode = 0;         // when `flags` creates the file
  bool create_folders = false;  // missing folders on the way are made (mode `folder_mode`)
  mode_t folder_mode = 0755;
  // What this call makes (the file, folders on the way) gets `mode` and `folder_mode` as they
  // stand, set on its descriptor so our umask does not narrow them: for the user's own places.
  // What already existed keeps its mode.
  bool exact_modes = false;
};

// `relative` is "/"-separated plain names ("." and ".." refused with EINVAL, empty parts
// skipped); an empty path opens the folder itself again. The error is the errno value: ELOOP
// for a link in the way.
std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, const BeneathOptions& options);

// The folder at `relative` below `folder_fd`, walked as open_beneath walks it; with `create`,
// missing folders are made (mode `mode` before the umask, or with `exact` as it stands, as
// BeneathOptions::exact_modes). ENOENT when one is missing and not made, ELOOP when any component
// is a link (also where the system would say ENOTDIR).
std::expected<UniqueFd, int> open_folder_beneath(int folder_fd, std::string_view relative, bool create,
                                                 mode_t mode = 0777, bool exact = false);

// The file at `relative` below the folder at the path `folder`, the folder itself opened without
// following a link in its last component, then walked as open_beneath walks: for the engine's
// own writes into folders another program may change. `flags` and `options` as open_beneath.
std::expected<UniqueFd, int> open_below_path(const std::string& folder, std::string_view relative,
                                             const BeneathOptions& options);
// Appends `bytes` to that file (made with `mode` when missing, with missing folders on the
// way made with `folder_mode`; `exact_modes` as BeneathOptions); 0 or the errno value (ELOOP for
// a link in the way).
int append_below_path(const std::string& folder, std::string_view relative, std::string_view bytes,
                      mode_t mode = 0666, mode_t folder_mode = 0755, bool exact_modes = false);

// Removes the entry `name` of the folder with everything in it, never following a link (a link
// is removed itself). 0, or the first errno value met; what could be removed is gone.
int remove_tree_beneath(int folder_fd, const std::string& name);

}  // namespace pellakin::fs
