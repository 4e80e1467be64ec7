#pragma once
// The recording backup's queue file (.backup/queue.json in the video root) and its folders.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/client/http_client.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop::video {

struct Rec {
  std::string id;
  Json parts = Json::array();
  bool closed = false;
  bool finished = false;
  bool dropped = false;
};

// The records of queue.json; nothing when the file cannot be read or is not a valid queue.
std::optional<std::vector<Rec>> load_backup_queue(const std::filesystem::path& backup_folder);

// Every record marked closed; finished, dropped and part-less records dropped, order kept.
std::vector<Rec> keep_open_records(std::vector<Rec> records);

// Removes each folder of `backup_folder` that no kept record names. A link is removed itself,
// never followed into; queue.json and other files stay.
void clean_backup_folder(const std::filesystem::path& backup_folder, const std::vector<Rec>& kept);

struct BackupState {
  std::filesystem::path folder;
  std::vector<Rec> recs;
  std::shared_ptr<http::HttpClient> client;
};

}  // namespace pellakin::desktop::video
