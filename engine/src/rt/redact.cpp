#include "engine/src/rt/redact.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace pellakin::rt {
namespace {

constexpr std::string_view redacted = "[REDACTED]";

struct SecretList {
  std::shared_mutex lock;
  std::vector<std::shared_ptr<const std::string>> values;
};

SecretList& secrets() {
  static SecretList* list = new SecretList();
  return *list;
}

void append_sorted(std::vector<std::string> const& values, std::size_t min_len) {
  auto& list = secrets();
  std::unique_lock lock(list.lock);
  for (const auto& v : values) {
    if (v.empty() || v.size() < min_len) continue;
    bool known = std::any_of(list.values.begin(), list.values.end(), [&](const auto& have) { return *have == v; });
    if (!known) list.values.push_back(std::make_shared<const std::string>(v));
  }
  std::stable_sort(list.values.begin(), list.values.end(),
                   [](const auto& a, const auto& b) { return a->size() > b->size(); });
}

const Regex& assignment_pattern() {
  static const Regex r = Regex::fixed(R"(\b([A-Za-z0-9_]*_(?:key|token))=\S+)", {.caseless = true, .ucp = true});
  return r;
}

}  // namespace

const Regex& token_form_pattern() {
  static const Regex r = Regex::fixed(
      R"(\b(?:sk-[A-Za-z0-9_-]{8,}|pks_[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9]{8,}|github_pat_[A-Za-z0-9_]{8,})"
      R"(|xox[abposr]-[A-Za-z0-9-]{8,}|AKIA[A-Z0-9]{16}))",
      {.ucp = true});
  return r;
}

const Regex& bearer_pattern() {
  static const Regex r = Regex::fixed(R"(\bbearer\s+[A-Za-z0-9._~+/=-]+)", {.caseless = true, .ucp = true});
  return r;
}

void register_secrets(const std::optional<std::string>& value) {
  if (value) append_sorted({*value}, 4);
}
void push_secret_values(const std::vector<std::string>& values) { append_sorted(values, 0); }

// test counter
std::size_t registered_secret_count() {
  auto& list = secrets();
  std::shared_lock lock(list.lock);
  return list.values.size();
}

std::vector<std::shared_ptr<const std::string>> registered_secrets() {
  auto& list = secrets();
  std::shared_lock lock(list.lock);
  return list.values;
}

std::string redact_secrets(std::string_view input) {
  const Regex& tokens = token_form_pattern();
  const Regex& bearer = bearer_pattern();
  const Regex& assignment = assignment_pattern();
  std::string text(input);
  {
    auto& list = secrets();
    std::shared_lock lock(list.lock);
    for (const auto& value : list.values) {
      if (value->empty() || text.find(*value) == std::string::npos) continue;
      std::string out;
      out.reserve(text.size());
      std::size_t pos = 0;
      for (std::size_t hit; (hit = text.find(*value, pos)) != std::string::npos; pos = hit + value->size()) {
        out.append(text, pos, hit - pos);
        out.append(redacted);
      }
      out.append(text, pos);
      text = std::move(out);
    }
  }
  text = tokens.replace_all(text, redacted);
  text = bearer.replace_all(text, "Bearer [REDACTED]");
  return assignment.replace_all(text, "${1}=[REDACTED]");
}

}  // namespace pellakin::rt
