#include "desktop/src/voice/clone/record_sample.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "desktop/src/voice/voice_sample.hpp"

namespace pellakin::desktop::voice::clone {

std::string consent_time_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{duration_cast<nanoseconds>(when - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                                time.minutes().count(), time.seconds().count());
  const int64_t frac = time.subseconds().count();
  if (frac != 0) {
    if (frac % 1000000 == 0) out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

Result<Consent> record_voice_sample_task(const std::string& recording_user, const std::string& signed_in_user,
                                         const std::filesystem::path& data_dir, Recorder recorder, Language lang) {
  Recorded take = recorder_stop(std::move(recorder));
  if (take.silent) return fail("This computer heard nothing. Check that the microphone is switched on in Settings, Privacy, Microphone.");
  if (take.error) return fail(*take.error);
  if (recording_user != signed_in_user)
    return fail("You signed in with another account while recording. Record again.");
  switch (voice::check_voice_sample(take.samples)) {
    case voice::SampleVerdict::too_short: return fail("Read the whole text, about 30 seconds, then press stop.");
    case voice::SampleVerdict::too_quiet:
      return fail("We could hardly hear you. Move closer to the microphone and try again.");
    case voice::SampleVerdict::distorted:
      return fail("The recording is distorted. Move a little away from the microphone and try again.");
    case voice::SampleVerdict::good: break;
  }
  const std::string at = consent_time_text(std::chrono::system_clock::now());
  if (text::trim(recording_user).empty()) return fail("Sign in to record your voice.");
  return save_voice_profile(data_dir, lang, recording_user, take.samples, at);
}

}  // namespace pellakin::desktop::voice::clone
