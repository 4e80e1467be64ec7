// The decision half of a brain step: transcripts, wake checks, the agent's events, heard text,
// spoken confirmations and what the assistant says.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/assistant_progress.hpp"
#include "engine/src/voice/brain.hpp"
#include "engine/src/voice/reply_speech.hpp"

namespace pellakin::voice {

using voice::ListenerCommand;

namespace {

const std::string* brain_text_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<int64_t> brain_id_member(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find("id");
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

bool french(SpokenLanguage l) { return l == SpokenLanguage::French; }

std::string replace_braces(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string spoken_title_of(std::string_view title) {
  std::string cleaned;
  for (char c : controls_to_spaces(title)) {
    if (c != '"' && c != '`') cleaned += c;
  }
  const std::string folded = fold_white_space(cleaned);
  std::string cut(text::first_chars(folded, 160));
  while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.pop_back();
  return cut;
}

}  // namespace

std::string approval_prompt_text(int kind, SpokenLanguage language, std::string_view title) {
  const bool fr = french(language);
  if (kind == 1)
    return replace_braces(fr ? "{}. C'est risqué. Dis confirme pour autoriser, ou non."
                             : "{}. This is risky. Say confirm to allow, or no.",
                          title);
  if (kind == 2) return replace_braces(fr ? "Question : {}" : "Question: {}", title);
  return replace_braces(fr ? "Autoriser : {} ? Dis oui ou non." : "Allow: {}? Say yes or no.", title);
}

ConfirmOutcome classify_answer(std::string_view heard, PendingApproval* asked, bool answers_only) {
  if (!asked) return ConfirmCode::NoPending;
  if (asked->kind == 2) {
    std::string answer(text::first_chars(heard, 1000));
    if (answer.empty()) return ConfirmCode::Ignore;
    return ConfirmDecide{"answer", std::move(answer)};
  }
  const std::string normal = normalize_speech(heard);
  enum { Unclear, Yes, Confirm } verdict = Unclear;
  if (!normal.empty() && word_count(normal) <= 6) {
    const bool yes = contains_any_word(normal, kYesWords);
    const bool no = contains_any_word(normal, kNoWords);
    const bool confirm = contains_any_word(normal, kConfirmWords);
    if (no && !yes && !confirm) return ConfirmDecide{"deny", std::nullopt};
    if (!no && confirm) verdict = Confirm;
    else if (!no && yes) verdict = Yes;
  }
  if (asked->kind == 1 && verdict == Confirm) return ConfirmDecide{"allow", std::string("confirm")};
  if (asked->kind == 1 && verdict == Yes) {
    if (asked->confirm_prompted) return ConfirmCode::Ignore;
    asked->confirm_prompted = true;
    asked->answer_until.reset();
    return ConfirmCode::SayConfirm;
  }
  if (asked->kind == 0 && verdict != Unclear) return ConfirmDecide{"allow", std::nullopt};
  if (answers_only || asked->reprompted) return ConfirmCode::Ignore;
  asked->reprompted = true;
  asked->answer_until.reset();
  return ConfirmCode::AskAgain;
}

void Brain::on_transcribed(TranscribedInput input) {
  s_.transcribing = false;
  const TranscriptionJob& job = input.job;
  if (job.mode == 2 && job.wake_confirmed) s_.follow_clips = std::max(0, s_.follow_clips - 1);
  if (job.generation != s_.generation) return;
  if (!input.result) {
    s_.last_error = "Transcription failed: " + input.result.error();
    return;
  }
  const std::string text(text::trim(*input.result));
  if (text.empty()) return;
  const std::vector<std::string> names = s_.config ? s_.config->wake_names : std::vector<std::string>{};
  auto match = find_wake_name(text, names);
  if (job.wake_confirmed) {
    const std::string stripped = match ? match->rest : text;
    switch (job.mode) {
      case 1:
        handle_heard_text(stripped, 1, false);
        break;
      case 2:
        if (!text::trim(stripped).empty()) handle_heard_text(stripped, 2, false);
        break;
      case 3:
        if (!match || text::trim(match->rest).empty())
          handle_heard_text(text, 3, true);
        else
          handle_heard_text(match->rest, 0, false);
        break;
      default:
        if (match) handle_wake_request(text, match->rest);
    }
    return;
  }
  if (!match) {
    handle_heard_text(text, 2, true);
  } else if (input.job.samples.size() > 48000) {
    TranscriptionJob again = std::move(input.job);
    again.wake_confirmed = true;
    queue_transcription(std::move(again), true);
  } else {
    handle_wake_request(text, match->rest);
  }
}

void Brain::on_wake_decoded(WakeDecodedInput input) {
  s_.wake_checking = false;
  const auto& chunk = input.job.chunk;
  if (input.job.generation != s_.generation) {
    apply_wake_decision(chunk.id, 0, 0);
    return;
  }
  if (!input.result) {
    s_.last_error = "Wake decode failed: " + input.result.error();
    apply_wake_decision(chunk.id, 3, 0);
    return;
  }
  const std::string text(text::trim(*input.result));
  if (text.empty()) {
    apply_wake_decision(chunk.id, 0, 0);
    return;
  }
  const auto words = speech_words(text);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "wake" && words[i + 1] == "names") {
      apply_wake_decision(chunk.id, 0, 0);
      return;
    }
  }
  const std::vector<std::string> names = s_.config ? s_.config->wake_names : std::vector<std::string>{};
  const auto matched = spoken_phrases(names, words);
  if (matched.size() > 1) {
    apply_wake_decision(chunk.id, 0, 0);
    return;
  }
  if (chunk.voiced_ms <= 99) {
    const bool only_fillers = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      if (w == "hey" || w == "ok" || w == "okay" || w == "wake" || w == "names") return true;
      return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        auto name_words = speech_words(name);
        return std::any_of(name_words.begin(), name_words.end(),
                           [&](const std::string& nw) { return fuzzy_matches(w, nw); });
      });
    });
    if (only_fillers) {
      apply_wake_decision(chunk.id, 0, 0);
      return;
    }
  }
  auto match = find_wake_name(text, names);
  if (!match) {
    if (chunk.last) {
      apply_wake_decision(chunk.id, 1, 0);
      handle_heard_text(text, 2, true);
    } else {
      apply_wake_decision(chunk.id, 0, 0);
    }
    return;
  }
  if (!chunk.last || !text::trim(match->rest).empty()) {
    apply_wake_decision(chunk.id, 2, chunk.offset);
  } else {
    apply_wake_decision(chunk.id, 1, 0);
    handle_wake_request(text, "");
  }
}

void Brain::on_engine_event(const std::string& name, const Json& payload) {
  if (!s_.config || !payload.is_object()) return;
  const std::string* agent = brain_text_member(payload, "agentId");
  if (!agent || *agent != s_.config->agent_id) return;
  if (name == "agent://task") {
    on_task_event(payload);
  } else if (name == "agent://delta") {
    append_stream_text(payload, 0);
  } else if (name == "assistant://thinking") {
    append_stream_text(payload, 1);
  } else if (name == "agent://message") {
    auto step = payload.find("step");
    if (step == payload.end() || !step->is_object()) return;
    const std::string* kind = brain_text_member(*step, "kind");
    const std::string* tool = brain_text_member(*step, "name");
    if (kind && *kind == "thinking") return;
    if (!tool || tool->find("computer_") == std::string::npos) return;
    if (auto label = agent::computer_tool_label(*tool)) s_.step_text = *label;
  } else if (name == "computer://cursor") {
    const std::string* action = brain_text_member(payload, "action");
    const std::string* label = brain_text_member(payload, "label");
    auto line = narrate_computer_action(action ? std::optional<std::string>(*action) : std::nullopt,
                                        label ? std::string_view(*label) : std::string_view());
    if (line) s_.step_text = *line;
  } else if (name == "agent://approval") {
    on_approval_event(payload);
  }
}

void Brain::on_task_event(const Json& payload) {
  auto id = brain_id_member(payload);
  const std::string* status = brain_text_member(payload, "status");
  if (!id || !status) return;
  const int64_t t = now();
  const std::string& agent = s_.config->agent_id;
  const std::string* source = brain_text_member(payload, "source");
  const bool from_voice = source && *source == "voice";
  if (*status == "queued") {
    s_.active_tasks.insert(*id);
    return;
  }
  if (*status == "running") {
    if (s_.running_tasks.empty()) {
      s_.live_text.clear();
      s_.step_text.reset();
    }
    s_.active_tasks.insert(*id);
    s_.running_tasks.insert(*id);
    return;
  }
  const bool tracked = s_.active_tasks.erase(*id) + s_.running_tasks.erase(*id) > 0;
  if (s_.running_tasks.empty()) {
    s_.live_text.clear();
    s_.step_text.reset();
  }
  if (tracked || from_voice) s_.heard.reset();
  std::optional<std::string> failure_note;
  if (*status == "done") {
    if (auto summary = ports_.engine->computer_summary(agent, *id)) {
      s_.outcome_notice = std::make_pair(t, *summary);
      s_.parked_outcome = std::make_pair(*id, *summary);
    }
  } else if (*status == "failed") {
    auto note = ports_.engine->system_note_after(agent, *id);
    if (note) failure_note = speakable_text(*note);
    s_.outcome_notice = std::make_pair(
        t, failure_note && !failure_note->empty() ? "That failed. " + *failure_note : std::string("That failed. See the chat."));
  }
  if (*status != "done" && *status != "failed" && *status != "cancelled") return;
  s_.voice_tasks.erase(*id);
  const bool asked = std::exchange(s_.asked, false);
  const bool wanted = (from_voice || s_.config->speak_typed) ? (s_.config->speak || asked) : asked;
  if (!wanted || *status == "cancelled") {
    // Nothing is said of this task: its parked outcome goes too.
    if (*status == "done") s_.parked_outcome.reset();
    return;
  }
  std::string said;
  if (*status == "done") {
    if (s_.parked_outcome && s_.parked_outcome->first == *id) {
      said = speakable_text(s_.parked_outcome->second);
      s_.parked_outcome.reset();
    } else {
      s_.parked_outcome.reset();
      auto reply = ports_.engine->reply_after(agent, *id);
      said = reply ? speakable_text(*reply) : std::string("Done.");
    }
  } else {
    said = failure_note && !failure_note->empty()
               ? "That failed. " + std::string(text::first_chars(*failure_note, 120))
               : std::string("That failed. See the chat.");
  }
  auto [spoken, clip] = say_text(said, false, std::nullopt, asked);
  if (*status == "done" && spoken && clip && last_char_among(trim_closing_marks(said), U'?', U'\uFF1F'))
    s_.follow_clip = *clip;
}

void Brain::on_approval_event(const Json& payload) {
  auto id = brain_id_member(payload);
  const std::string* kind = brain_text_member(payload, "kind");
  if (!id || !kind) return;
  const bool computer = kind->size() > 7 && kind->starts_with("computer");
  if (!computer && *kind != "question" && *kind != "tool") return;
  const std::string* status = brain_text_member(payload, "status");
  if (!status || *status != "pending") {
    s_.approval_titles.erase(*id);
    auto it = s_.approvals.find(*id);
    if (it == s_.approvals.end()) return;
    const PendingApproval was = it->second;
    s_.approvals.erase(it);
    if (status && *status == "denied" && was.kind == 1)
      (void)say_text(french(was.language) ? "D'accord, je ne l'ai pas fait." : "Okay, I did not do it.", false,
                     std::nullopt, true);
    return;
  }
  if (s_.approvals.contains(*id)) return;
  SpokenLanguage language = SpokenLanguage::Unknown;
  if (auto owner = ports_.engine->newest_owner_message(s_.config->agent_id)) language = detect_language(*owner);
  if (language == SpokenLanguage::Unknown) language = s_.language;
  if (language == SpokenLanguage::Unknown) language = system_language();
  const std::string* title = brain_text_member(payload, "title");
  PendingApproval pending;
  pending.id = *id;
  pending.kind = *kind == "question" ? 2 : *kind == "computer_danger" ? 1 : 0;
  pending.language = language;
  pending.spoken_title = spoken_title_of(title ? *title : std::string());
  const std::string question = approval_prompt_text(pending.kind, language, pending.spoken_title);
  s_.approval_titles[*id] = title ? *title : std::string();
  s_.approvals[*id] = std::move(pending);
  s_.asked = true;
  (void)say_text(question, true, *id, true);
}

void Brain::append_stream_text(const Json& payload, int kind) {
  const std::string* piece = brain_text_member(payload, "text");
  if (!piece) return;
  if (kind != s_.live_kind) {
    s_.live_text.clear();
    s_.live_kind = kind;
  }
  s_.live_text += *piece;
  if (s_.live_text.size() > 4096) {
    size_t cut = s_.live_text.size() - 2048;
    size_t limit = cut + 2048;
    while (cut < limit && cut < s_.live_text.size() && (static_cast<unsigned char>(s_.live_text[cut]) & 0xC0) == 0x80)
      ++cut;
    if (cut >= s_.live_text.size())
      s_.live_text.clear();
    else
      s_.live_text.erase(0, cut);
  }
  s_.step_text.reset();
}

std::pair<bool, std::optional<uint64_t>> Brain::say_text(const std::string& text, bool urgent,
                                                         std::optional<int64_t> link, bool force) {
  if (!s_.config || (!force && !s_.config->speak) || !ports_.speaker) return {false, std::nullopt};
  const std::string s = speakable_text(text);
  auto queued = ports_.speaker->speak(s, s_.config->voice, static_cast<uint32_t>(std::max(0, s_.config->speak_rate)),
                                      urgent);
  if (!queued || !*queued) return {false, std::nullopt};
  const uint64_t clip = **queued;
  note_clip_started(clip, s);
  if (link) s_.clip_approvals[clip] = *link;
  return {true, clip};
}

void Brain::note_clip_started(uint64_t clip, const std::string& text) {
  if (!s_.speaking) {
    s_.speaking = true;
    send_listener(ListenerCommand::Mute);
  }
  s_.mute_tail_until.reset();
  s_.clip_texts[clip] = text;
  if (!s_.spoken_text) s_.spoken_text = text;
  s_.heard.reset();
  s_.recent_speech.emplace_back(now(), text);
  while (s_.recent_speech.size() > 5) s_.recent_speech.pop_front();
}

PendingApproval* Brain::approval_being_asked() {
  const int64_t t = now();
  PendingApproval* best = nullptr;
  for (auto& [id, a] : s_.approvals) {
    if (a.answer_until && *a.answer_until >= t) best = &a;  // ascending ids: the last is the highest
  }
  return best;
}

void Brain::act_on_confirmation(int64_t id, ConfirmOutcome outcome) {
  auto it = s_.approvals.find(id);
  const bool present = it != s_.approvals.end();
  const SpokenLanguage language = present ? it->second.language : SpokenLanguage::English;
  const bool fr = french(language);
  if (auto* decide = std::get_if<ConfirmDecide>(&outcome)) {
    ports_.engine->answer_approval(id, decide->decision, decide->answer);
    const int kind = present ? it->second.kind : 0;
    if (present) s_.approvals.erase(it);
    if (present && kind == 1 && decide->decision == "deny")
      (void)say_text(fr ? "D'accord, je ne l'ai pas fait." : "Okay, I did not do it.", false, std::nullopt, true);
    return;
  }
  switch (std::get<ConfirmCode>(outcome)) {
    case ConfirmCode::AskAgain:
      if (present)
        (void)say_text(approval_prompt_text(it->second.kind, language, it->second.spoken_title), true, id, true);
      break;
    case ConfirmCode::SayConfirm:
      if (present) (void)say_text(fr ? "Dis confirme pour autoriser." : "Say confirm to allow.", true, id, true);
      break;
    case ConfirmCode::TimedOut:
      ports_.engine->answer_approval(id, "deny", std::nullopt);
      if (present) {
        s_.approvals.erase(it);
        (void)say_text(fr ? "Pas de réponse, j'ai refusé." : "No answer, so I said no.", false, std::nullopt, true);
      }
      break;
    case ConfirmCode::Forget:
      if (present) s_.approvals.erase(it);
      break;
    default:
      break;
  }
}

void Brain::handle_heard_text(const std::string& text, int mode, bool answers_only) {
  if (!s_.config) return;
  const int64_t t = now();
  const std::string c = strip_fillers(normalize_speech(text));
  const bool busy = s_.speaking || s_.mute_tail_until.has_value();
  const size_t words = word_count(c);
  if (words <= 3) {
    const bool stop = is_stop_phrase(c);
    if (!stop && busy) return;
    if (stop) {
      const bool idle = answers_only && s_.voice_tasks.empty() && s_.approvals.empty() && !s_.speaking &&
                        !s_.running_work && !ports_.engine->running_work();
      if (!idle) stop_everything();
      return;
    }
  } else if (busy) {
    return;
  }
  std::string joined;
  for (const auto& [when, said] : s_.recent_speech) {
    if (t - when > 30000) continue;
    if (!joined.empty()) joined += " . ";
    joined += said;
  }
  const std::string heard_normal = normalize_speech(text);
  if (word_count(heard_normal) >= 3 && contains_word(normalize_speech(joined), heard_normal)) return;
  if (auto l = detect_language(text); l != SpokenLanguage::Unknown) s_.language = l;
  PendingApproval* asked = approval_being_asked();
  const int64_t asked_id = asked ? asked->id : 0;
  auto outcome = classify_answer(text, asked, answers_only);
  if (!(std::holds_alternative<ConfirmCode>(outcome) && std::get<ConfirmCode>(outcome) == ConfirmCode::NoPending)) {
    if (std::holds_alternative<ConfirmDecide>(outcome)) show_heard(text);
    act_on_confirmation(asked_id, std::move(outcome));
    return;
  }
  if (answers_only) return;
  if (mode == 2) {
    s_.gathered = s_.gathered ? *s_.gathered + " " + text : text;
    show_heard(*s_.gathered);
    s_.follow_soft_end = std::min(s_.follow_hard_end, std::max(s_.follow_soft_end, t + 1200));
    return;
  }
  flush_follow_up();
  post_voice_request(s_.config->agent_id, text);
}

void Brain::handle_wake_request(const std::string& transcript, const std::string& rest) {
  if (!text::trim(rest).empty()) {
    handle_heard_text(rest, 0, false);
    return;
  }
  if (s_.speaking || s_.mute_tail_until) return;
  flush_follow_up();
  if (!s_.config) return;
  const int64_t t = now();
  SpokenLanguage language = detect_language(transcript);
  if (language == SpokenLanguage::Unknown) language = s_.language;
  if (language == SpokenLanguage::Unknown) language = system_language();
  std::optional<uint64_t> clip;
  if (s_.config->ack == "voice" && ports_.speaker) {
    const char* phrase = language == SpokenLanguage::French    ? "Je t'écoute."
                         : language == SpokenLanguage::Spanish ? "Te escucho."
                         : language == SpokenLanguage::German  ? "Ich höre zu."
                                                                : "I'm listening.";
    const std::string said = speakable_text(phrase);
    auto queued = ports_.speaker->speak_ack(said, s_.config->voice,
                                            static_cast<uint32_t>(std::max(0, s_.config->speak_rate)));
    if (queued && *queued) {
      clip = **queued;
      note_clip_started(*clip, said);
    }
  } else if (s_.config->ack == "chime" && ports_.speaker) {
    if (auto queued = ports_.speaker->chime(true)) {
      clip = *queued;
      if (!s_.speaking) {
        s_.speaking = true;
        send_listener(ListenerCommand::Mute);
      }
      s_.mute_tail_until.reset();
    }
  }
  if (clip) {
    s_.follow_clip = clip;
    return;
  }
  const int64_t f = int64_t{s_.config->follow_s} * 1000;
  s_.follow_soft_end = t + f;
  s_.follow_hard_end = t + std::max<int64_t>(f, 25000) + 5000;
}

void Brain::stop_everything() {
  silence_assistant();
  ports_.engine->stop_all_work();
  if (s_.config) ports_.engine->expire_approvals(s_.config->agent_id);
}

void Brain::silence_assistant() {
  const int64_t t = now();
  s_.last_silence_ms = t;
  ++s_.generation;
  if (ports_.speaker) ports_.speaker->stop();
  s_.speaking = false;
  s_.mute_tail_until.reset();
  send_listener(ListenerCommand::BargeIn);
  send_listener(ListenerCommand::CancelCapture);
  s_.key_down = false;
  s_.last_tap_ms.reset();
  s_.capture_mode = 0;
  s_.ignore_release = false;
  s_.capturing = false;
  s_.transcriptions.clear();
  s_.wake_jobs.clear();
  s_.records.clear();
  s_.follow_soft_end = 0;
  s_.follow_clip.reset();
  s_.gathered.reset();
  s_.follow_clips = 0;
  s_.voice_tasks.clear();
  s_.approvals.clear();
  s_.clip_approvals.clear();
  s_.approval_titles.clear();
  s_.clip_texts.clear();
  s_.spoken_text.reset();
  s_.heard.reset();
  s_.asked = false;
  update_detection();
}

void Brain::flush_follow_up() {
  s_.follow_soft_end = 0;
  s_.follow_clips = 0;
  auto gathered = std::exchange(s_.gathered, std::nullopt);
  if (gathered && s_.config) post_voice_request(s_.config->agent_id, *gathered);
}

void Brain::post_voice_request(const std::string& agent_id, const std::string& text) {
  show_heard(text);
  auto task = ports_.engine->post_request(agent_id, text);
  if (!task) {
    s_.heard.reset();
    s_.last_error = task.error();
    return;
  }
  s_.voice_tasks.insert(*task);
}

void Brain::show_heard(const std::string& text) {
  auto line = agent::clean_spoken_text(text);
  if (line)
    s_.heard = std::make_pair(now(), *line);
  else
    s_.heard.reset();
  s_.outcome_notice.reset();
  refresh_view();
}

}  // namespace pellakin::voice
