// Every command's row (how it runs, who may call it) and its answers to a missing, a wrong-typed
// and an extra argument, each with the row's other arguments taken, against the committed table
// in testdata/argument_answers.txt. A change of how arguments are read, or of any declared
// argument's type, changes a line. PELLAKIN_WRITE_ARGUMENT_ANSWERS=1 writes the table afresh.
#include <gtest/gtest.h>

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

// One value of each argument that its reader takes, found by trying the declared type's value
// first; then the answers with every other argument taken, so that a line records the refusal of
// the argument it names. The reader checks in declared order: an argument after the one tried is
// set wrong where the row's body must not run.
struct Probe {
  const CommandEntry& row;
  const CommandContext& ctx;
  std::vector<std::string> keys;
  std::vector<ArgType> types;
  std::vector<Json> taken;  // null: none of the tries was taken
  bool in_place = false;

  // `at` set to `value` (absent: discarded), the others taken, and with `wrong_after` the ones
  // after `at` wrong.
  Json args(std::size_t at, const Json& value, bool wrong_after) const {
    Json a = Json::object();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i == at) {
        if (!value.is_discarded()) a[keys[i]] = value;
      } else if (wrong_after && i > at) {
        a[keys[i]] = wrong_value();
      } else if (!taken[i].is_null()) {
        a[keys[i]] = taken[i];
      }
    }
    return a;
  }

  static Json typed_value(ArgType type) {
    switch (type) {
      case ArgType::text: return "x";
      case ArgType::i64:
      case ArgType::i32:
      case ArgType::u64:
      case ArgType::f64: return 1;
      case ArgType::flag: return true;
      case ArgType::texts: return Json::array({"x"});
      case ArgType::i64s: return Json::array({1});
      case ArgType::text_map: return Json::object({{"x", "x"}});
      case ArgType::value: return Json::object();
    }
    return "x";
  }

  void find_taken_values() {
    // The last one is a record some rows read (a diff's source), which no plain value passes.
    const Json tries[] = {Json("x"), Json(1), Json(true), Json::array({"x"}), Json::object({{"x", "x"}}),
                          Json::object({{"kind", "working"}})};
    taken.assign(keys.size(), Json());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Json first = typed_value(types[i]);
      // An in-place row's last argument cannot be tried without running its body: its type's
      // value stands, which the reader takes.
      if (in_place && i + 1 == keys.size()) {
        taken[i] = first;
        break;
      }
      for (const Json& t : {first, tries[0], tries[1], tries[2], tries[3], tries[4], tries[5]}) {
        if (!refuses(answer(row, ctx, args(i, t, true)), keys[i])) {
          taken[i] = t;
          break;
        }
      }
    }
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
    const std::string_view base = row.name;
    const bool in_place = row.handler.form() == Handler::Form::in_place;
    out << base << "\trow\t" << row_text(row) << "\n";
    const auto declared = row.declared();
    // An in-place row without arguments reads none: running it would only run its body.
    if (declared.empty() && in_place) continue;
    out << base << "\tnone\t" << answer(row, ctx, Json::object()) << "\n";
    Probe probe{row, ctx, {}, {}, {}, in_place};
    for (const auto& a : declared) {
      probe.keys.push_back(arg_key_name(a.name));
      probe.types.push_back(a.type);
    }
    probe.find_taken_values();
    for (std::size_t i = 0; i < declared.size(); ++i) {
      const std::string& key = probe.keys[i];
      // Without its last argument an in-place row would run its body; before it, the ones after
      // it are wrong for the same reason.
      if (!(in_place && i + 1 == declared.size()))
        out << base << "\tmissing " << key << "\t" << answer(row, ctx, probe.args(i, absent, in_place)) << "\n";
      out << base << "\twrong " << key << "\t" << answer(row, ctx, probe.args(i, wrong_value(), false)) << "\n";
    }
    if (!declared.empty()) {
      Json all = Json::object();
      for (const auto& k : probe.keys) all[k] = wrong_value();
      out << base << "\tall wrong\t" << answer(row, ctx, all) << "\n";
    }
    // Every argument taken (the last one wrong for an in-place row) and one the row does not know.
    Json extra = Json::object();
    if (!declared.empty()) {
      extra = probe.args(declared.size() - 1, absent, false);
      if (in_place) extra[probe.keys.back()] = wrong_value();
      else if (!probe.taken.back().is_null()) extra[probe.keys.back()] = probe.taken.back();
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
