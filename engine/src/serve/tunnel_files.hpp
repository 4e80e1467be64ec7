#pragma once
// The named public tunnel's files in the data folder, and ending a process named by a pid file.
#include <filesystem>

namespace pellakin::serve {

// The data folder's "tools/public-tunnel".
std::filesystem::path public_tunnel_tools_dir(const std::filesystem::path& data_dir);

// Removes "token" in the tools folder, then the folder when empty; failures are ignored.
void remove_public_tunnel_token(const std::filesystem::path& tools_dir);

// Removes the file; when its first line names a process (above 1, not us) that still runs the
// program on its second line, that process (its group when it leads one) gets SIGKILL.
void kill_pid_file_process(const std::filesystem::path& pid_file);

}  // namespace pellakin::serve
