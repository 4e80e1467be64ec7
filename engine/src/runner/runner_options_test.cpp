#include "engine/src/runner/runner_options.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::runner {
namespace {

std::string error_of(const std::vector<std::string>& args) {
  auto r = parse_runner_options(args);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  auto& o = std::get<RunnerOptions>(r);
  if (o.help) return "help";
  return "ok " + o.data_dir + " " + o.vault_service;
}

TEST(RunnerOptions, CommandLines) {
  const std::string usage = runner_usage();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 2);
  EXPECT_EQ(error_of({"--data-dir=/x", "--vault-service=a.b_c-d"}), "ok /x a.b_c-d");
  EXPECT_EQ(error_of({"--data-dir", "/x", "--vault-service", "s", "--data-dir", "/y"}), "ok /y s");
  EXPECT_EQ(error_of({"--vault-service", "s"}), "--data-dir is required\n" + usage);
  EXPECT_EQ(error_of({"--data-dir", "/x"}), "--vault-service is required\n" + usage);
  EXPECT_EQ(error_of({"--data-dir", "rel", "--vault-service", "s"}), "--data-dir must be an absolute path");
  EXPECT_EQ(error_of({"--vault-service", "s", "--data-dir"}), "--data-dir needs a value");
  EXPECT_EQ(error_of({"-h"}), "help");
  EXPECT_EQ(error_of({"--data-dir", "/x", "--help"}), "help");
  EXPECT_EQ(error_of({"--nope=1"}), "Unknown option: --nope\n" + usage);
  EXPECT_EQ(error_of({"--data-dir", "/x", "--vault-service", std::string(65, 'a')}),
            "the keychain service name must be 1 to 64 letters, digits, '.', '_' or '-'");
  EXPECT_EQ(error_of({"--data-dir", "/x", "--vault-service", "-a"}),
            "the keychain service name must be 1 to 64 letters, digits, '.', '_' or '-'");
}

std::string config_of(const std::string& line) {
  auto r = read_config_line(line);
  if (auto* e = std::get_if<std::string>(&r)) return "refused: " + *e;
  auto& c = std::get<RunnerConfig>(r);
  return c.service_url + " " + c.runner_token + " " + c.kind.value_or("-") + " " + c.device_name.value_or("-") +
         (c.keep_awake ? " awake" : "");
}

TEST(RunnerConfigLine, Readings) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"config","url":"https://h/api/v1/","runner_token":" t1 "})", "https://h t1 - -"},
      {R"({"type":"config","protocol":null,"url":"https://h","runner_token":"t","keep_awake":true})", "https://h t - - awake"},
      {R"({"type":"config","protocol":1,"url":"https://h","runner_token":"t","keep_awake":"true"})", "https://h t - -"},
      {R"({"type":"config","protocol":2,"url":"https://h","runner_token":"t"})", "refused: this engine speaks protocol 1 only"},
      {R"({"type":"config","protocol":1.0,"url":"https://h","runner_token":"t"})", "refused: this engine speaks protocol 1 only"},
      {R"({"type":"config","url":"https://h"})", "refused: config needs url and runner_token"},
      {R"({"type":"config","url":" ","runner_token":"t"})", "refused: config needs url and runner_token"},
      {R"({"type":"Config","url":"https://h","runner_token":"t"})", "refused: the first message must be of type config"},
      {R"([1])", "refused: the first message must be of type config"},
      {"{nope", "refused: the first line is not JSON"},
      {R"({"type":"config","url":"http://example.org","runner_token":"t"})",
       "refused: config: the address must start with https:// (http:// only to 127.0.0.1 or localhost)"},
      {R"({"type":"config","url":"https://h","runner_token":"a b"})", "refused: config: the runner token is not usable"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(config_of(line), want) << line;
}

TEST(RunnerConfigLine, Labels) {
  Json kind = std::string(200, 'k');
  EXPECT_EQ(clean_label_field(&kind), std::string(80, 'k'));
  Json blank = "\x01\x02  \u0085 ";
  EXPECT_EQ(clean_label_field(&blank), std::nullopt);
  Json number = 5;
  EXPECT_EQ(clean_label_field(&number), std::nullopt);
  Json inner = " Ann\u0007's Mac ";
  EXPECT_EQ(clean_label_field(&inner), "Ann's Mac");
}

}  // namespace
}  // namespace pellakin::runner
