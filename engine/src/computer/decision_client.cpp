#include "engine/src/computer/decision_client.hpp"

#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/json_forms.hpp"
#include "base/process/helper_runner.hpp"
#include "base/process/lookup.hpp"
#include "base/rt/search_path.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/helper_json.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::computer {
namespace {

// Bytes of a reply body curl may hand over; "--max-filesize" says the same, but curl does not
// apply it to a chunked reply, so the runner cuts the output there as well.
constexpr std::size_t kDecisionReplyCap = 1'000'000;
// A line feed and a status of up to five digits after the body.
constexpr std::size_t kStatusTail = 6;

std::optional<double> unit_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
  return d;
}


using ProbabilityItem = std::pair<Json, double>;

Result<DecisionAnswer> read_answer(const Json& e) {
  DecisionAnswer a;
  if (const Json* n = json_member(e, "name"); n && n->is_string()) a.name = n->get<std::string>();
  std::vector<ProbabilityItem> items;
  if (const Json* list = json_member(e, "probabilities"); list && list->is_array()) {
    for (const auto& item : *list) {
      if (auto scored = json::json_value_probability(item)) items.push_back(std::move(*scored));
    }
  }
  std::optional<double> confidence;
  if (const Json* c = json_member(e, "confidence")) confidence = unit_number(*c);
  const Json* type = json_member(e, "type");
  if (type && type->is_string() && type->get<std::string>() == "predicate") {
    std::optional<double> p_yes;
    for (const auto& item : items) {
      if (read_yes_no(item.first) == true) {
        p_yes = item.second;
        break;
      }
    }
    if (!p_yes) {
      for (const auto& item : items) {
        if (read_yes_no(item.first) == false) {
          p_yes = 1 - item.second;
          break;
        }
      }
    }
    if (!p_yes) {
      if (const Json* p = json_member(e, "probability")) p_yes = unit_number(*p);
    }
    std::optional<bool> direct;
    for (const char* key : {"value", "answer", "choice", "result", "verdict"}) {
      if (const Json* v = json_member(e, key)) {
        if (auto yn = read_yes_no(*v)) {
          direct = yn;
          break;
        }
      }
    }
    if (direct) {
      a.yes = *direct;
      if (!p_yes && confidence) {
        p_yes = *direct ? *confidence : 1 - *confidence;
      } else if (!p_yes) {
        p_yes = *direct ? 1.0 : 0.0;
        confidence = 0.0;
      } else if (!confidence) {
        confidence = *direct ? *p_yes : 1 - *p_yes;
      }
    } else {
      if (!p_yes) return fail("a yes/no answer could not be read");
      a.yes = *p_yes >= 0.5;
      if (!confidence) confidence = *a.yes ? *p_yes : 1 - *p_yes;
    }
    a.probability = p_yes;
    a.confidence = *confidence;
    return a;
  }
  const Json* choice = json_member(e, "choice");
  if (!choice || !choice->is_string()) return fail("a choice answer had no choice");
  a.choice = choice->get<std::string>();
  for (const auto& item : items) {
    if (item.first.is_string() && item.first.get<std::string>() == *a.choice) {
      a.probability = item.second;
      break;
    }
  }
  a.confidence = confidence ? *confidence : a.probability.value_or(0);
  return a;
}

}  // namespace

std::optional<bool> read_yes_no(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  std::string t = text::ascii_lower(text::trim(value.get<std::string>()));
  if (t == "yes" || t == "true") return true;
  if (t == "no" || t == "false") return false;
  return std::nullopt;
}

Json decision_request_body(const DecisionRequest& request) {
  Json questions = Json::array();
  for (const auto& q : request.questions) {
    std::visit(
        [&](const auto& question) {
          Json o = Json::object();
          o["name"] = question.name;
          o["instructions"] = question.instructions;
          if constexpr (std::is_same_v<std::decay_t<decltype(question)>, ChoiceQuestion>) {
            Json choices = Json::array();
            for (const auto& c : question.choices) choices.push_back(Json{{"value", c.value}, {"description", c.description}});
            o["choices"] = std::move(choices);
            o["type"] = "choice";
          } else {
            o["type"] = "predicate";
          }
          questions.push_back(std::move(o));
        },
        q);
  }
  Json body = Json::object();
  body["input"] = request.input;
  body["model"] = request.model;
  body["questions"] = std::move(questions);
  return body;
}

std::string quote_curl_config_value(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> decision_curl_args(const std::string& endpoint) {
  std::string proto = endpoint.size() > 7 && endpoint.starts_with("https://") ? "=https" : "=http";
  auto seconds = [](std::chrono::seconds s) { return fmt::format("{:.2f}", static_cast<double>(s.count())); };
  return {"-q",
          "-sS",
          "--proto",
          proto,
          "--connect-timeout",
          seconds(CurlDecisionClient::connect_timeout),
          "--max-time",
          seconds(CurlDecisionClient::max_time),
          "--max-filesize",
          std::to_string(kDecisionReplyCap),
          "-w",
          "\n%{http_code}",
          "-K",
          "-",
          endpoint};
}

std::string decision_curl_config(const std::string& key, const std::string& body) {
  std::string out;
  for (const std::string& value : {"Authorization: Bearer " + key, std::string("Content-Type: application/json"),
                                   std::string("Accept: application/json")}) {
    out += "header = " + quote_curl_config_value(value) + "\n";
  }
  out += "data-binary = " + quote_curl_config_value(body) + "\n";
  return out;
}

Result<DecisionReply> read_decision_output(std::string_view out) {
  auto nl = out.rfind('\n');
  if (nl == std::string_view::npos) return fail("no answer");
  std::string_view tail = out.substr(nl + 1);
  if (!text::is_valid_utf8(tail)) return fail("no answer");
  tail = text::trim(tail);
  if (tail.starts_with('+')) tail.remove_prefix(1);
  if (tail.empty() || tail.size() > 5 || tail.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("no answer");
  unsigned long status = std::stoul(std::string(tail));
  if (status > 65535) return fail("no answer");
  if (status < 200 || status > 299) return failf("the service answered HTTP {}", status);
  return read_decision_reply(out.substr(0, nl));
}

Result<DecisionReply> read_decision_reply(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail("the answer was not JSON");
  const Json* answers = json_member(*parsed, "answers");
  if (!answers || !answers->is_array()) return fail("the answer had no answers");
  DecisionReply reply;
  std::optional<std::string> last_error;
  for (const auto& e : *answers) {
    auto a = read_answer(e);
    if (a) reply.answers.push_back(std::move(*a));
    else last_error = a.error();
  }
  if (reply.answers.empty()) return fail(last_error.value_or("the answer had no answers"));
  if (const Json* usage = json_member(*parsed, "usage")) {
    if (const Json* cost = json_member(*usage, "cost"); cost && cost->is_number()) {
      double c = cost->get<double>();
      if (std::isfinite(c) && c >= 0) reply.cost_usd = c;
    }
  }
  return reply;
}

Result<DecisionReply> CurlDecisionClient::ask(const std::string& key, const Json& body, const StopFlag& stop) {
  auto curl = rt::find_program_outside_runs("curl", search_path_);
  if (!curl) return fail("curl was not found");
  process::ChildRun run;
  run.program = *curl;
  run.args = decision_curl_args(endpoint_);
  run.path = search_path_;
  run.input = decision_curl_config(key, json::write_sorted(body));
  run.stop = stop;
  run.limit = max_time + std::chrono::seconds(2);
  run.output_cap = kDecisionReplyCap + kStatusTail;
  run.prepare = [](process::Command& command) { rt::strip_service_env(command); };
  auto ran = process::run_child_with_input(run);
  if (!ran) return fail("timed out");
  if (ran->over_cap) return fail("no answer");
  if (!ran->success) return fail("no answer (network error or timeout)");
  return read_decision_output(ran->out);
}

}  // namespace pellakin::computer
