#pragma once
// The script both stand-in speech libraries follow, read from CORVESSA_FAKE_SPEECH:
//   {"pieces":[{"text":"hello there","lang":"de","fail":0}],"log":"/path","stdout_noise":true}
// or "@PATH" of a file that holds it.
// Each recognition takes the next piece (the last one repeats) and appends one JSON line to the
// log: {"call","samples","language","initial_prompt","token_timestamps","n_threads"}.
// A piece's timed tokens: "tokens":[{"text":" Hi","start_ms":0,"end_ms":300,"p":0.9}], else one
// token per word of "text", 500 ms apart, each 400 ms long.
// The detector: "vad":{"segments":[[start,count],...]} (samples): a segment is running speech
// while the samples fed lie inside it and is handed out once they pass its end (a flush hands
// out what has begun); each AcceptWaveform and Flush is logged. The diarizer:
// "diarization":{"segments":[[start_s,end_s,speaker],...],"rate":16000}. Each library reports the
// version the program needs unless "version":{"sherpa":"…","whisper":"…"} says otherwise. With
// "exit_in_load":N the recogniser's creation ends the process with code N. With "hold":PATH each
// recognition waits while that file is there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace fake_speech {

// "@PATH" reads the script from that file, so a test can change it between two side processes.
inline nlohmann::json& script() {
  static nlohmann::json s = [] {
    const char* text = std::getenv("CORVESSA_FAKE_SPEECH");
    if (!text) return nlohmann::json::object();
    if (text[0] == '@') {
      std::ifstream in(text + 1);
      return nlohmann::json::parse(in, nullptr, false);
    }
    return nlohmann::json::parse(text, nullptr, false);
  }();
  return s;
}

inline const char* version(const char* library) {
  static const std::string sherpa = script().value("version", nlohmann::json::object()).value("sherpa", "1.13.4");
  static const std::string whisper = script().value("version", nlohmann::json::object()).value("whisper", "1.9.1");
  return std::string_view(library) == "sherpa" ? sherpa.c_str() : whisper.c_str();
}

inline nlohmann::json next_piece() {
  for (const auto hold = script().value("hold", std::string()); !hold.empty() && ::access(hold.c_str(), F_OK) == 0;)
    ::usleep(20000);
  static std::size_t taken = 0;
  const auto& pieces = script().value("pieces", nlohmann::json::array());
  if (pieces.empty()) return nlohmann::json::object();
  const auto& piece = pieces[std::min(taken, pieces.size() - 1)];
  ++taken;
  return piece;
}

inline void log_call(const nlohmann::json& line) {
  auto path = script().value("log", std::string());
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line.dump() << '\n';
}

// What a chatty library prints on descriptor 1 while it loads: text and bytes that are no UTF-8.
inline void print_load_noise() {
  if (!script().value("stdout_noise", false)) return;
  static const char noise[] = "noise\n\xff\xfe not text\nRESULT fake\n";
  (void)!::write(1, noise, sizeof noise - 1);
}

// The piece's tokens as (text, start ms, end ms, probability).
struct FakeToken {
  std::string text;
  double start_ms, end_ms;
  float p;
};
inline std::vector<FakeToken> piece_tokens(const nlohmann::json& piece) {
  std::vector<FakeToken> out;
  if (piece.contains("tokens")) {
    for (const auto& t : piece["tokens"])
      out.push_back({t.value("text", std::string()), t.value("start_ms", 0.0), t.value("end_ms", 0.0), t.value("p", 1.0f)});
    return out;
  }
  std::string text = piece.value("text", std::string()), word;
  double at = 0;
  auto flush = [&] {
    if (word.empty()) return;
    out.push_back({" " + word, at, at + 400, 0.9f});
    at += 500;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ') flush();
    else word += c;
  }
  flush();
  return out;
}

inline bool file_exists(const char* path) { return path && ::access(path, R_OK) == 0; }

}  // namespace fake_speech
