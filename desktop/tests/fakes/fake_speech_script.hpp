#pragma once
// The script both stand-in speech libraries follow, read from CORVESSA_FAKE_SPEECH:
//   {"pieces":[{"text":"hello there","lang":"de","fail":0}],"log":"/path","stdout_noise":true}
// Each recognition takes the next piece (the last one repeats) and appends one JSON line to the
// log: {"call","samples","language","initial_prompt","token_timestamps","n_threads"}.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace fake_speech {

inline nlohmann::json& script() {
  static nlohmann::json s = [] {
    const char* text = std::getenv("CORVESSA_FAKE_SPEECH");
    if (!text) return nlohmann::json::object();
    return nlohmann::json::parse(text, nullptr, false);
  }();
  return s;
}

inline nlohmann::json next_piece() {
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

inline bool file_exists(const char* path) { return path && ::access(path, R_OK) == 0; }

}  // namespace fake_speech
