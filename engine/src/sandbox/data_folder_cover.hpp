#pragma once
// What of the engine's data folder a run sees, and which of its sockets a run may connect to: one
// answer every profile writes its rules from.
#include <optional>
#include <string>
#include <vector>

#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

struct DataFolderCover {
  // Hidden and read-only: the data folder, the user's lock folder, and the desktop
  // application's folder and log folder (wherever it keeps them).
  std::vector<std::string> covered;
  // The run's roots inside a covered folder: readable and writable.
  std::vector<std::string> open_roots;
  // Readable besides: a local run's launch files and its own agent's attachments (none without
  // the request's engine_reach).
  std::vector<std::string> shown;
  // Never read or written, used as prefixes: the database, the vault, the keychain, the sockets.
  std::vector<std::string> engine_files;
  // The keychain's key and file, hidden even from a run that sees the rest of the folder.
  std::vector<std::string> secrets;
  // The prefix of every run's MCP configuration, which no run writes and only its own reads.
  std::string run_configs;
  std::optional<std::string> own_config;
};

DataFolderCover data_folder_cover(const SandboxRequest& req);

// The engine's sockets in the data folder that a run may connect to (`reachable`) or that it may
// not (the owner's, which runs any command of the engine; the bridge too where the request has
// no engine_reach).
std::vector<std::string> engine_sockets(const SandboxRequest& req, bool reachable);

}  // namespace pellakin::sandbox
