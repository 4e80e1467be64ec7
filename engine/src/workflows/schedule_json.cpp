#include <nlohmann/json.hpp>

#include "engine/src/workflows/schedule.hpp"

namespace pellakin::workflows {
namespace {

// The kind's values in written key order, taken from an object or from the array form.
class ScheduleFields {
 public:
  explicit ScheduleFields(const Json& value) : value_(value) {}

  const Json* at(std::size_t pos, std::string_view key) const {
    if (value_.is_array()) return pos + 1 < value_.size() ? &value_[pos + 1] : nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  // The array form holds exactly the kind's values.
  bool complete(std::size_t count) const { return !value_.is_array() || value_.size() == count + 1; }

 private:
  const Json& value_;
};

std::optional<int64_t> int_field(const ScheduleFields& f, std::size_t pos, std::string_view key) {
  const Json* v = f.at(pos, key);
  if (!v) return std::nullopt;
  return json::as_int64(*v);
}

std::optional<std::string> text_field(const ScheduleFields& f, std::size_t pos, std::string_view key) {
  const Json* v = f.at(pos, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::vector<int64_t>> days_field(const ScheduleFields& f, std::size_t pos) {
  const Json* v = f.at(pos, "days");
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<int64_t> days;
  for (const auto& item : *v) {
    auto d = json::as_int64(item);
    if (!d) return std::nullopt;
    days.push_back(*d);
  }
  return days;
}

std::optional<Schedule::Kind> read_kind(std::string_view kind, const ScheduleFields& f) {
  auto done = [&](std::size_t count, auto make) -> std::optional<Schedule::Kind> {
    if (!f.complete(count)) return std::nullopt;
    return make();
  };
  if (kind == "interval") {
    auto n = int_field(f, 0, "everyMinutes");
    if (!n) return std::nullopt;
    return done(1, [&] { return Schedule::Kind(Schedule::Interval{*n}); });
  }
  if (kind == "daily" || kind == "weekdays") {
    auto time = text_field(f, 0, "time");
    if (!time) return std::nullopt;
    if (kind == "daily") return done(1, [&] { return Schedule::Kind(Schedule::Daily{*time}); });
    return done(1, [&] { return Schedule::Kind(Schedule::Weekdays{*time}); });
  }
  if (kind == "weekly") {
    auto days = days_field(f, 0);
    auto time = text_field(f, 1, "time");
    if (!days || !time) return std::nullopt;
    return done(2, [&] { return Schedule::Kind(Schedule::Weekly{*days, *time}); });
  }
  if (kind == "monthly") {
    auto day = int_field(f, 0, "day");
    auto time = text_field(f, 1, "time");
    if (!day || !time) return std::nullopt;
    return done(2, [&] { return Schedule::Kind(Schedule::Monthly{*day, *time}); });
  }
  if (kind == "once") {
    auto at = int_field(f, 0, "at");
    if (!at) return std::nullopt;
    return done(1, [&] { return Schedule::Kind(Schedule::Once{*at}); });
  }
  if (kind == "cron") {
    auto expr = text_field(f, 0, "expr");
    if (!expr) return std::nullopt;
    return done(1, [&] { return Schedule::Kind(Schedule::Cron{*expr}); });
  }
  return std::nullopt;
}

}  // namespace

Result<Schedule> read_schedule(const Json& value) {
  const Json* kind = nullptr;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it != value.end()) kind = &*it;
  } else if (value.is_array() && !value.empty()) {
    kind = &value[0];
  }
  if (!kind || !kind->is_string()) return fail("Invalid schedule");
  auto read = read_kind(kind->get<std::string>(), ScheduleFields(value));
  if (!read) return fail("Invalid schedule");
  return Schedule{std::move(*read)};
}

Json write_schedule(const Schedule& schedule) {
  Json o = Json::object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Schedule::Interval>) {
          o["kind"] = "interval";
          o["everyMinutes"] = s.every_minutes;
        } else if constexpr (std::is_same_v<T, Schedule::Daily>) {
          o["kind"] = "daily";
          o["time"] = s.time;
        } else if constexpr (std::is_same_v<T, Schedule::Weekdays>) {
          o["kind"] = "weekdays";
          o["time"] = s.time;
        } else if constexpr (std::is_same_v<T, Schedule::Weekly>) {
          o["kind"] = "weekly";
          o["days"] = s.days;
          o["time"] = s.time;
        } else if constexpr (std::is_same_v<T, Schedule::Monthly>) {
          o["kind"] = "monthly";
          o["day"] = s.day;
          o["time"] = s.time;
        } else if constexpr (std::is_same_v<T, Schedule::Once>) {
          o["kind"] = "once";
          o["at"] = s.at;
        } else {
          o["kind"] = "cron";
          o["expr"] = s.expr;
        }
      },
      schedule.kind);
  return o;
}

std::string write_schedule_text(const Schedule& schedule) { return json::write(write_schedule(schedule)); }

}  // namespace pellakin::workflows
