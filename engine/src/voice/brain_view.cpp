// What the owner sees of the brain: the assistant state, the status snapshot and the overlay
// frames.
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/voice/brain.hpp"
#include "engine/src/voice/reply_speech.hpp"
#include "engine/src/voice/assistant_view_states.hpp"

namespace pellakin::voice {

namespace {

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::optional<std::string> thought_of(const std::string& live, bool streaming) {
  std::string t = live;
  if (streaming && !t.empty()) {
    size_t pos = 0, last_space_end = std::string::npos;
    bool ends_white = false;
    while (pos < t.size()) {
      char32_t cp = text::next_code_point(t, pos);
      ends_white = text::is_unicode_space(cp);
      if (ends_white) last_space_end = pos;
    }
    if (!ends_white) t.resize(last_space_end == std::string::npos ? 0 : last_space_end);
  }
  const std::string out = fold_white_space(controls_to_spaces(t));
  if (out.empty()) return std::nullopt;
  const size_t n = text::char_count(out);
  if (n <= 160) return out;
  size_t skip = n - 159, pos = 0;
  for (size_t i = 0; i < skip; ++i) (void)text::next_code_point(out, pos);
  return "…" + out.substr(pos);
}

Json frame_without_seq(int phase, const std::optional<std::string>& heard, const std::optional<std::string>& thought,
                       const std::optional<std::string>& step, const std::optional<std::string>& reply,
                       const std::optional<std::string>& agent, int64_t hold) {
  Json f = Json::object();
  f["phase"] = kNotchPhases[phase];
  f["heard"] = text_or_null(heard);
  f["thought"] = text_or_null(thought);
  f["step"] = text_or_null(step);
  f["reply"] = text_or_null(reply);
  f["agentId"] = text_or_null(agent);
  f["holdMs"] = hold;
  return f;
}

bool frames_differ_only_in_thought(const Json& a, const Json& b) {
  Json x = a, y = b;
  x.erase("thought");
  y.erase("thought");
  return x == y && a["thought"] != b["thought"];
}

}  // namespace

void Brain::update_detection() {
  const int64_t t = now();
  const bool wanted = answer_window_open(t) || s_.running_work || follow_open(t);
  if (wanted == s_.detection_sent) return;
  s_.detection_sent = wanted;
  send_listener(wanted ? voice::ListenerCommand::StartDetection : voice::ListenerCommand::StopDetection);
}

void Brain::refresh_view() {
  const int64_t t = now();
  s_.running_work = ports_.engine->running_work();
  update_detection();
  if (s_.listener_closed) return;
  const bool follow_awake = follow_open(t) && !s_.follow_clip && !s_.gathered;
  int state = 1;
  std::optional<std::string> detail;
  if (s_.listener_error) {
    state = 9;
    detail = s_.listener_error;
  } else if (s_.speaking) state = 6;
  else if (s_.mute_tail_until) state = 7;
  else if (s_.capturing || s_.voice_active) state = 3;
  else if (s_.transcribing || !s_.transcriptions.empty() || s_.wake_checking || !s_.wake_jobs.empty()) state = 4;
  else if (!s_.voice_tasks.empty()) state = 5;
  else if (follow_awake) state = 8;
  else if (s_.paused) {
    state = 1;
    detail = "paused";
  } else if (s_.listening) state = 2;
  ports_.engine->store_status(state, detail, s_.mic_permission, s_.last_error);
  const auto sent = std::make_pair(state, detail);
  if (s_.last_state_sent != sent) {
    s_.last_state_sent = sent;
    Json payload = Json::object();
    payload["state"] = kAssistantStates[state];
    payload["detail"] = text_or_null(detail);
    ports_.engine->publish("assistant://state", payload);
  }
  for (auto it = s_.approval_titles.begin(); it != s_.approval_titles.end();) {
    it = s_.approvals.contains(it->first) ? std::next(it) : s_.approval_titles.erase(it);
  }
  publish_notch(notch_frame(t), t);
}

std::optional<Json> Brain::notch_frame(int64_t t) {
  if (!s_.config || !s_.config->notch) return std::nullopt;
  std::optional<std::string> heard, thought, step, reply;
  if (s_.heard && t - s_.heard->first <= 59999) heard = s_.heard->second;
  if (!s_.running_tasks.empty()) thought = thought_of(s_.live_text, true);
  int phase = 9;
  int64_t hold = 0;
  const bool heard_recently = s_.heard && t - s_.heard->first < 60000;
  if (s_.listener_error) {
    phase = 8;
    step = s_.listener_error;
  } else if (s_.last_silence_ms && t - *s_.last_silence_ms < 2000) {
    phase = 8;
    step = "Stopped";
    heard.reset();
    thought.reset();
    hold = 2000;
  } else if (!s_.approvals.empty()) {
    phase = 6;
    const auto& oldest = s_.approvals.begin()->second;
    if (auto title = s_.approval_titles.find(oldest.id); title != s_.approval_titles.end()) step = title->second;
    reply = approval_prompt_text(oldest.kind, oldest.language, oldest.spoken_title);
  } else if (s_.speaking) {
    phase = 7;
    reply = s_.spoken_text;
  } else if (s_.capturing) {
    phase = 1;
  } else if (!s_.running_tasks.empty()) {
    phase = s_.step_text ? 5 : 4;
    step = s_.step_text;
  } else if (!heard_recently) {
    if (!s_.active_tasks.empty()) phase = 4;
    else if (s_.transcribing || !s_.transcriptions.empty() || s_.wake_checking || !s_.wake_jobs.empty()) phase = 2;
    else if (s_.voice_active) phase = 1;
    else if (s_.outcome_notice && t - s_.outcome_notice->first < 5000) {
      phase = 8;
      step = s_.outcome_notice->second;
      hold = 5000;
    } else if (follow_open(t) && !s_.follow_clip && !s_.gathered) phase = 1;
    else if (s_.listening && !s_.paused) phase = 0;
    else hold = 2000;
  } else {
    phase = 3;
  }
  return frame_without_seq(phase, heard, thought, step, reply, s_.config->agent_id, hold);
}

void Brain::publish_notch(std::optional<Json> frame, int64_t t) {
  if (!frame) {
    const bool idle = s_.last_frame && (*s_.last_frame)["phase"] == kNotchPhases[9] &&
                      (*s_.last_frame)["heard"].is_null() && (*s_.last_frame)["step"].is_null() &&
                      (*s_.last_frame)["reply"].is_null() && (*s_.last_frame)["thought"].is_null();
    if (s_.last_frame && !idle) ports_.engine->emit_notch(frame_without_seq(9, {}, {}, {}, {}, {}, 0));
    s_.last_frame.reset();
    s_.idle_since_ms.reset();
    s_.resend_deadline_ms.reset();
    if (s_.overlay_shown) {
      ports_.engine->hide_overlay();
      s_.overlay_shown = false;
    }
    return;
  }
  const bool idle_phase = (*frame)["phase"] == kNotchPhases[9];
  if (idle_phase && !s_.idle_since_ms) s_.idle_since_ms = t;
  if (!idle_phase) s_.idle_since_ms.reset();
  const bool resend_due = s_.resend_deadline_ms && t >= *s_.resend_deadline_ms;
  bool send = true;
  if (s_.last_frame) {
    if (frames_differ_only_in_thought(*s_.last_frame, *frame))
      send = !s_.thought_throttle_ms || t - *s_.thought_throttle_ms > 249 || resend_due;
    else if (*s_.last_frame == *frame)
      send = resend_due;
  }
  if (send) {
    if (s_.last_frame && (*frame)["thought"] != (*s_.last_frame)["thought"] && !(*frame)["thought"].is_null())
      s_.thought_throttle_ms = t;
    s_.resend_deadline_ms.reset();
    s_.last_frame = *frame;
    ports_.engine->emit_notch(*frame);
  }
  const bool show = !idle_phase || (s_.idle_since_ms && t - *s_.idle_since_ms < 2000);
  if (show != s_.overlay_shown) {
    if (show) {
      if (ports_.engine->show_overlay()) {
        s_.overlay_shown = true;
        s_.resend_deadline_ms = t + 400;
      }
    } else {
      ports_.engine->hide_overlay();
      s_.overlay_shown = false;
    }
  }
}

}  // namespace pellakin::voice
