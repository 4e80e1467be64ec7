#pragma once
// The model router's fixed text patterns, compiled once per process and shared read-only.
#include <string>
#include <vector>

#include "base/regex/regex.hpp"

namespace pellakin::pipeline {

struct TrivialRule {
  std::string label;
  Regex pattern;
};

struct RouterPatterns {
  Regex think_re;
  Regex flaky_re;
  Regex heavy_re;
  Regex light_re;
  Regex stack_trace_re;
  Regex file_mention_re;  // group 1: the file name
  Regex path_mention_re;
  Regex url_re;
  Regex scheme_re;
  Regex signal_words_re;
  // Tried in order on a prompt already lower-cased, trimmed, stripped of trailing ".", "!" and
  // "?" and reduced to single spaces.
  std::vector<TrivialRule> trivial_rules;
};

const RouterPatterns& router_patterns();

// The label of the first trivial rule the prepared prompt matches, or empty.
std::string trivial_label(const std::string& prepared_prompt);

// A pattern with ASCII-only case-insensitive letters: each letter outside a class becomes a
// class of both cases, and letter ranges and letters inside a class gain their other case. (The
// engine's caseless mode would also fold the Kelvin sign and the long s into k and s.)
std::string ascii_caseless(std::string_view pattern);

}  // namespace pellakin::pipeline
