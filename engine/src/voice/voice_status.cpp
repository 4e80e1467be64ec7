#include "engine/src/voice/voice_status.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/voice/active_downloads.hpp"
#include "engine/src/voice/voice_paths.hpp"

namespace pellakin::voice {

namespace {

constexpr record::Field<VoiceModelStatus> voice_model_status_fields[] = {
    {"id", &VoiceModelStatus::id},       {"engine", &VoiceModelStatus::engine},
    {"sizeMb", &VoiceModelStatus::size_mb}, {"installed", &VoiceModelStatus::installed},
    {"path", &VoiceModelStatus::path},   {"downloading", &VoiceModelStatus::downloading},
    {"downloadError", &VoiceModelStatus::download_error},
};

Json voice_models_json(const VoiceStatus& status) {
  Json models = Json::array();
  for (const auto& m : status.models) models.push_back(record::to_json<VoiceModelStatus>(m, voice_model_status_fields));
  return models;
}

constexpr record::Field<VoiceStatus> voice_status_fields[] = {
    {"engine", &VoiceStatus::engine},           {"whisperCli", &VoiceStatus::whisper_cli},
    {"parakeetCli", &VoiceStatus::sherpa_offline}, {"activeModel", &VoiceStatus::active_model},
    {"models", &voice_models_json},             {"endpointConfigured", &VoiceStatus::endpoint_configured},
    {"ready", &VoiceStatus::ready},             {"reason", &VoiceStatus::reason},
};

// Removes a path (a folder with everything in it when `whole`); a missing path is fine.
Status remove_voice_path(const fs::path& path, bool whole) {
  std::error_code ec;
  if (whole) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return {};
}

Result<Json> remove_model_body(core::Core& core, const std::string& id) {
  auto model = db::find_voice_model(id);
  if (!model) return std::unexpected(model.error());
  if (running_download(core) == id) return fail("Model is downloading");
  fs::path where = model_location(core.data_dir, **model);
  bool multi = !(*model)->files.empty();
  fs::path part = where;
  part += ".part";
  if (auto r = remove_voice_path(where, multi); !r) return std::unexpected(r.error());
  if (auto r = remove_voice_path(part, multi); !r) return std::unexpected(r.error());
  return Json::object();
}

}  // namespace

Result<VoiceStatus> compute_voice_status(core::Core& core) {
  auto settings = core::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  VoiceStatus status;
  status.engine = settings->voice_engine;
  std::string path = core.child_path.snapshot();
  status.whisper_cli = find_whisper_cli(path);
  status.sherpa_offline = find_sherpa_offline(core.data_dir, path);
  std::optional<std::string> downloading = running_download(core);
  for (const auto& m : db::voice_models()) {
    VoiceModelStatus entry{std::string(m.name), std::string(m.engine), static_cast<uint64_t>(m.size_mb)};
    if (auto at = installed_model_path(core.data_dir, m)) {
      entry.installed = true;
      entry.path = text::lossy_utf8(at->string());
    }
    entry.downloading = downloading == entry.id;
    if (!entry.downloading) entry.download_error = download_failure(core, entry.id);
    status.models.push_back(std::move(entry));
  }
  bool active_installed = false;
  if (const db::VoiceModel* active = resolve_voice_model(settings->voice_engine, settings->voice_model)) {
    status.active_model = std::string(active->name);
    for (const auto& m : status.models) {
      if (m.id == active->name) active_installed = m.installed;
    }
  }
  status.endpoint_configured = settings->voice_endpoint_url.has_value();
  const std::string& engine = settings->voice_engine;
  if (engine == "whisper-cli" && !status.whisper_cli) {
    status.reason = "whisper-cli not found (brew install whisper-cpp)";
  } else if (engine == "endpoint") {
    if (!status.endpoint_configured) status.reason = "Voice endpoint URL is not set";
  } else if (engine == "parakeet" && !status.sherpa_offline) {
    status.reason = "Parakeet engine not installed. Install it in Settings > Voice.";
  } else if (engine == "off") {
    status.reason = "Voice is off";
  } else if (!(status.active_model && active_installed)) {
    status.reason = "Model not downloaded";
  }
  status.ready = !status.reason;
  return status;
}

Json voice_status_json(const VoiceStatus& status) { return record::to_json<VoiceStatus>(status, voice_status_fields); }

Result<dispatch::BlockingJob> voice_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core]() -> dispatch::CommandReply {
    auto status = compute_voice_status(*core);
    if (!status) return std::unexpected(status.error());
    return json::write(voice_status_json(*status));
  });
}

Result<dispatch::BlockingJob> voice_remove_model_command(const dispatch::CommandContext& ctx,
                                                         dispatch::TextIdRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, id = std::move(r.id)]() -> dispatch::CommandReply {
    auto done = remove_model_body(*core, id);
    if (!done) return std::unexpected(done.error());
    return json::write(*done);
  });
}

Result<dispatch::BlockingJob> voice_cancel_download_command(const dispatch::CommandContext& ctx,
                                                            dispatch::TextIdRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, id = std::move(r.id)]() -> dispatch::CommandReply {
    if (id != kRecogniserItem) {
      if (auto model = db::find_voice_model(id); !model) return std::unexpected(model.error());
    }
    cancel_download(*core, id);
    return std::string("{}");
  });
}

}  // namespace pellakin::voice
