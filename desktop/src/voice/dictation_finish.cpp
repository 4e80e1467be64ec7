#include "desktop/src/voice/dictation_finish.hpp"

#include "base/text/utf8.hpp"
#include "desktop/src/speech/transcriber_process.hpp"
#include "desktop/src/voice/dictation_typing.hpp"
#include "desktop/src/voice/note_transcription.hpp"

namespace pellakin::desktop::voice {

rt::Task<void> finish_dictation(VoiceLink link, std::vector<float> samples) {
  const auto settings = voice_settings_snapshot(*link.v);
  auto exe = speech::transcriber_executable();
  if (!exe) {
    set_voice_idle(link);
    report_voice_error(link, true, exe.error());
    co_return;
  }
  DictationTranscription job{*exe, link.v->data_dir, settings.model, std::move(samples), language_flag(settings.language)};
  auto transcribing = rt::run_blocking([job = std::move(job)] { return transcribe_dictation_task(job); });
  auto transcript = co_await std::move(transcribing);
  if (!transcript) {
    set_voice_idle(link);
    report_voice_error(link, true, transcript.error());
    co_return;
  }
  if (text::trim(transcript->text).empty()) {
    set_voice_idle(link);
    report_voice_error(link, true, "No speech was recognised.");
    co_return;
  }
  auto pasting = rt::run_blocking([main = link.main, shell = link.shell, text = transcript->text,
                                   paste = settings.dictation_paste] {
    return dictation_paste_task(*main, shell, text, paste);
  });
  auto pasted = co_await std::move(pasting);
  set_voice_idle(link);
  if (!pasted) report_voice_error(link, true, pasted.error());
}

}  // namespace pellakin::desktop::voice
