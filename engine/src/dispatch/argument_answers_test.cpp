// Every command's row (how it runs, who may call it) and its answers to a missing, a wrong-typed
// and an extra argument, against the committed table in testdata/argument_answers.txt. A change of how arguments are read must
// leave every answer as it is. PELLAKIN_WRITE_ARGUMENT_ANSWERS=1 writes the table afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/src/dispatch/dispatcher.hpp"
#include "engine/src/dispatch/table.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::dispatch {
namespace {

// Wrong for every argument type the commands read: not a text, number, flag, list of texts,
// map of texts or record.
Json wrong_value() { return Json::array({Json::array()}); }

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  return text;
}

// A blocking row's arguments are read when its job is made, so the job is never run; an
// in-place row is its body, so only its argument errors are kept ("ran" otherwise).
std::string answer(const CommandEntry& row, const CommandContext& ctx, Json args) {
  switch (row.handler.form()) {
    case Handler::Form::refused: {
      auto r = rt::block_on(run_command(row, ctx, std::move(args)));
      return r ? "ok" : "error: " + r.error();
    }
    case Handler::Form::blocking: {
      auto job = blocking_job(row, ctx, args);
      return job ? "accepted" : "error: " + one_line(job.error());
    }
    case Handler::Form::in_place: {
      auto r = rt::block_on(run_command(row, ctx, std::move(args)));
      if (!r && r.error().starts_with("invalid args")) return "error: " + one_line(r.error());
      return "ran";
    }
  }
  return "?";
}

bool refuses(const std::string& answer, const std::string& key) {
  return answer.find("invalid args `" + key + "`") != std::string::npos;
}

// The arguments before `upto` set to values the row takes, found by trying one of each kind;
// the arguments after it wrong, so that an in-place row never gets as far as its body.
struct Probe {
  const CommandEntry& row;
  const CommandContext& ctx;
  std::vector<std::string> keys;
  std::vector<Json> taken;  // null: none of the tries was taken

  Json args(std::size_t upto, const Json& at_upto, bool wrong_after) const {
    Json a = Json::object();
    for (std::size_t i = 0; i < upto; ++i)
      if (!taken[i].is_null()) a[keys[i]] = taken[i];
    if (!at_upto.is_discarded()) a[keys[upto]] = at_upto;
    if (wrong_after)
      for (std::size_t i = upto + 1; i < keys.size(); ++i) a[keys[i]] = wrong_value();
    return a;
  }

  void find_taken_values() {
    const Json tries[] = {Json("x"), Json(1), Json(true), Json::array({"x"}), Json::object({{"x", "x"}})};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      taken.emplace_back();
      if (i + 1 == keys.size()) break;  // nothing after the last argument needs it
      for (const Json& t : tries) {
        if (!refuses(answer(row, ctx, args(i, t, true)), keys[i])) {
          taken.back() = t;
          break;
        }
      }
    }
    taken.resize(keys.size());
  }
};

// How the row runs and who may call it: "blocking device brief", "refused owner".
std::string row_text(const CommandEntry& row) {
  const auto form = row.handler.form();
  std::string out = form == Handler::Form::blocking ? "blocking" : form == Handler::Form::in_place ? "in_place" : "refused";
  out += row.has(RowFlag::device) ? " device" : row.has(RowFlag::device_on_serve) ? " device_on_serve" : " owner";
  if (row.has(RowFlag::brief)) out += " brief";
  if (row.has(RowFlag::kept)) out += " kept";
  return out;
}

std::string answers_table() {
  testing::TestEngine engine;
  CommandContext ctx{engine.core(), nullptr};
  std::ostringstream out;
  const Json absent(Json::value_t::discarded);
  for (const auto& row : command_table()) {
    auto base = command_base_name(row.name);
    // In key order, so that the table does not follow the order the row declares.
    std::vector<std::string_view> names;
    for (const auto& a : row.declared()) names.push_back(a.name);
    std::sort(names.begin(), names.end(), [](auto x, auto y) { return arg_key_name(x) < arg_key_name(y); });
    const bool in_place = row.handler.form() == Handler::Form::in_place;
    out << base << "\trow\t" << row_text(row) << "\n";
    // An in-place row without arguments reads none: running it would only run its body.
    if (names.empty() && in_place) continue;
    out << base << "\tnone\t" << answer(row, ctx, Json::object()) << "\n";
    Probe probe{row, ctx, {}, {}};
    for (auto n : names) probe.keys.push_back(arg_key_name(n));
    probe.find_taken_values();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& key = probe.keys[i];
      // Without its last argument an in-place row would run its body.
      if (!(in_place && i + 1 == names.size()))
        out << base << "\tmissing " << key << "\t" << answer(row, ctx, probe.args(i, absent, in_place)) << "\n";
      out << base << "\twrong " << key << "\t" << answer(row, ctx, probe.args(i, wrong_value(), false)) << "\n";
    }
    if (!names.empty()) {
      Json all = Json::object();
      for (const auto& k : probe.keys) all[k] = wrong_value();
      out << base << "\tall wrong\t" << answer(row, ctx, all) << "\n";
    }
    // Every argument taken (the last one wrong for an in-place row) and one the row does not know.
    Json extra = names.empty() ? Json::object() : probe.args(names.size() - 1, absent, false);
    if (!names.empty() && !probe.taken.empty()) {
      if (in_place) extra[probe.keys.back()] = wrong_value();
    }
    extra["notAnArgument"] = true;
    out << base << "\textra\t" << answer(row, ctx, extra) << "\n";
  }
  return out.str();
}

TEST(ArgumentAnswers, EveryCommandAnswersAsTheCommittedTable) {
  const std::string path = std::string(PELLAKIN_DISPATCH_TESTDATA) + "/argument_answers.txt";
  const std::string actual = answers_table();
  if (const char* w = std::getenv("PELLAKIN_WRITE_ARGUMENT_ANSWERS"); w && std::string(w) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  // Line by line, so a failure names the command.
  std::istringstream want(expected.str()), got(actual);
  std::string w, g;
  int line = 0;
  while (true) {
    bool more_w = static_cast<bool>(std::getline(want, w));
    bool more_g = static_cast<bool>(std::getline(got, g));
    ++line;
    if (!more_w && !more_g) break;
    ASSERT_EQ(g, w) << "line " << line;
  }
}

}  // namespace
}  // namespace pellakin::dispatch
