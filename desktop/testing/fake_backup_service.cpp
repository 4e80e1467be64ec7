#include "desktop/testing/fake_backup_service.hpp"

namespace pellakin::desktop::testing {
namespace {

constexpr const char* kCopyId = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";

}  // namespace

FakeBackupService::FakeBackupService() : service_([this](const FakeRequest& r) { return route(r); }) {}

std::vector<Json> FakeBackupService::finishes() {
  std::lock_guard lock(mutex_);
  return finishes_;
}

std::vector<std::string> FakeBackupService::ranges() {
  std::lock_guard lock(mutex_);
  return ranges_;
}

std::string FakeBackupService::uploaded(const std::string& path) {
  std::lock_guard lock(mutex_);
  return drive_[path];
}

void FakeBackupService::set_tamper(std::function<std::string(std::size_t, std::string)> tamper) {
  std::lock_guard lock(mutex_);
  tamper_ = std::move(tamper);
}

std::optional<std::string> FakeBackupService::route(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  if (r.method == "PUT" && r.target.starts_with("/upload/")) {
    const std::string range = head_value(r.head, "Content-Range");
    ranges_.push_back(range);
    auto& bytes = drive_[r.target];
    if (range.find('*') == std::string::npos && std::stoull(range.substr(6)) == bytes.size()) bytes += r.body;
    if (bytes.size() == std::stoull(range.substr(range.find('/') + 1)))
      return FakeService::answer(201, "application/json", R"({"id":"drive-)" + r.target.substr(8) + R"(-0123456"})");
    if (bytes.empty()) return FakeService::answer(308, "text/plain", "");
    return FakeService::answer(308, "text/plain", "", "Range: bytes=0-" + std::to_string(bytes.size() - 1) + "\r\n");
  }
  auto body = json::parse(r.body);
  if (!body) return FakeService::answer(404, "application/json", "{}");
  if (r.target == "/api/video/recording-backup") {
    if ((*body)["action"] == "check") return FakeService::answer(200, "application/json", R"({"on":true})");
    if ((*body)["action"] == "part")
      return FakeService::answer(
          200, "application/json",
          json::write(Json{{"uploadUrl", url() + "/upload/" + std::to_string((*body)["index"].get<int>())},
                           {"chunkBytes", 262144}}));
    finishes_.push_back(*body);
    return FakeService::answer(200, "application/json", "{}");
  }
  if (r.target != "/api/video/recording-restore") return FakeService::answer(404, "application/json", "{}");
  auto piece = [&](std::size_t index) {
    std::string bytes = drive_["/upload/" + std::to_string(index)];
    return tamper_ ? tamper_(index, std::move(bytes)) : bytes;
  };
  if ((*body)["action"] == "find") {
    // The copy of the last finish, each piece with the digest that finish gave for it.
    Json parts = Json::array();
    std::size_t total = 0;
    if (!finishes_.empty())
      for (const auto& part : finishes_.back()["parts"]) {
        const auto size = piece(part["index"].get<std::size_t>()).size();
        parts.push_back({{"index", part["index"]}, {"size", size}, {"sha256", part.value("sha256", Json(nullptr))}});
        total += size;
      }
    return FakeService::answer(200, "application/json",
                               json::write(Json{{"mediaId", kCopyId}, {"parts", parts}, {"totalBytes", total}}));
  }
  const auto from = (*body)["from"].get<std::size_t>();
  return FakeService::answer(200, "application/octet-stream", piece((*body)["index"].get<std::size_t>()).substr(from),
                             "x-part-from: " + std::to_string(from) + "\r\n");
}

}  // namespace pellakin::desktop::testing
