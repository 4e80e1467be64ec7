#include "base/process/curl_input.hpp"

#include "base/process/child_input.hpp"

namespace pellakin::process {
namespace {

constexpr std::string_view body_line = "data-binary = \"@/dev/fd/3\"\n";

}  // namespace

std::string escape_curl_config_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string curl_config_text(const CurlInput& input) {
  std::string out = input.config;
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  if (input.body) out += body_line;
  return out;
}

void give_curl_input_pipes(Command& command, const CurlInput& input) {
  command.std_in(Stdio::pipe);
  if (input.body) command.input_fd3();
}

void write_curl_input(UniqueFd config_pipe, UniqueFd body_pipe, const CurlInput& input) {
  write_child_input(std::move(config_pipe), curl_config_text(input));
  if (input.body) write_child_input(std::move(body_pipe), *input.body);
}

RunOptions curl_run_options(const CurlInput& input) {
  RunOptions options;
  options.input = curl_config_text(input);
  options.fd3_input = input.body;
  return options;
}

}  // namespace pellakin::process
