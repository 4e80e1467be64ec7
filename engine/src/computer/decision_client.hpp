#pragma once
// The wire side of the decision assist: the request body, one call of the decision service
// through curl, and the reading of its reply. No state and no database.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::computer {

struct DecisionChoice {
  std::string value;
  std::string description;
};

struct ChoiceQuestion {
  std::string name;
  std::string instructions;
  std::vector<DecisionChoice> choices;
};

struct PredicateQuestion {
  std::string name;
  std::string instructions;
};

using DecisionQuestion = std::variant<ChoiceQuestion, PredicateQuestion>;

struct DecisionRequest {
  std::string model;
  std::string input;
  std::vector<DecisionQuestion> questions;
};

struct DecisionAnswer {
  std::optional<double> probability;
  std::string name;
  std::optional<std::string> choice;
  double confidence = 0;
  std::optional<bool> yes;
};

struct DecisionReply {
  std::vector<DecisionAnswer> answers;  // never empty
  double cost_usd = 0;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

class DecisionClient {
 public:
  virtual ~DecisionClient() = default;
  // Blocks (the blocking pool); ends early with "timed out" once `stop` is set.
  virtual Result<DecisionReply> ask(const std::string& key, const Json& body, const StopFlag& stop) = 0;
};

class CurlDecisionClient final : public DecisionClient {
 public:
  CurlDecisionClient(std::string endpoint, std::string search_path)
      : endpoint_(std::move(endpoint)), search_path_(std::move(search_path)) {}
  Result<DecisionReply> ask(const std::string& key, const Json& body, const StopFlag& stop) override;

  static constexpr std::chrono::seconds connect_timeout{5};
  static constexpr std::chrono::seconds max_time{15};

 private:
  std::string endpoint_;
  std::string search_path_;  // where curl is looked for, also the child's PATH
};

// The compact body, every object's keys in byte order.
Json decision_request_body(const DecisionRequest& request);
// curl's 15 arguments for the endpoint.
std::vector<std::string> decision_curl_args(const std::string& endpoint);
// curl's configuration: the three headers and the body.
std::string decision_curl_config(const std::string& key, const std::string& body);
// A configuration value in double quotes: tab, line feed, carriage return, quote and backslash
// escaped, everything else as it is.
std::string quote_curl_config_value(std::string_view text);
// curl's standard output (the body, a line feed and the status) read into the call's result.
Result<DecisionReply> read_decision_output(std::string_view out);
Result<DecisionReply> read_decision_reply(std::string_view body);
// true/false, or the texts yes/true/no/false in any case with white space around.
std::optional<bool> read_yes_no(const Json& value);

}  // namespace pellakin::computer
