#include "desktop/src/platform/accessibility_reader_wire.hpp"

#include <array>
#include <climits>

#include <cmath>
#include <nlohmann/json.hpp>

namespace pellakin::desktop::platform {
namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto at = object.find(key);
  return at == object.end() ? nullptr : &*at;
}

}  // namespace

std::string wire_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool wire_flag(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<int64_t> wire_element(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  const auto id = json::as_int64(*v);
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

Json frame_to_wire(const std::optional<AxFrame>& frame) {
  if (!frame) return nullptr;
  return Json::array({frame->x, frame->y, frame->width, frame->height});
}

std::optional<AxFrame> frame_from_wire(const Json& value) {
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  double v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number()) return std::nullopt;
    v[i] = value[i].get<double>();
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  return AxFrame{v[0], v[1], v[2], v[3]};
}

Json owner_to_wire(const AxOwner& owner) {
  return {{"app", owner.app_title}, {"bundle", owner.bundle_id}, {"window", owner.window_title}, {"pid", owner.pid}};
}

AxOwner owner_from_wire(const Json& value) {
  AxOwner owner{wire_text(value, "app"), wire_text(value, "bundle"), wire_text(value, "window"), 0};
  const Json* pid = member(value, "pid");
  if (const auto n = pid ? json::as_int64(*pid) : std::nullopt; n && *n > 0 && *n <= INT32_MAX)
    owner.pid = static_cast<int32_t>(*n);
  return owner;
}

Json tab_reading_to_wire(const BrowserTabReading& reading) {
  return {{"bus", reading.bus},         {"window", reading.window},   {"field", reading.address_field},
          {"private", reading.private_window}, {"ordinary", reading.ordinary_window}, {"editing", reading.editing}, {"timedOut", reading.timed_out},
          {"address", reading.address}};
}

Json front_window_to_wire(const FrontWindowIdentity& front) {
  Json bounds = nullptr;
  if (front.bounds) bounds = Json::array({front.bounds->x, front.bounds->y, front.bounds->width, front.bounds->height});
  return {{"bundle", front.bundle_id}, {"pid", front.pid}, {"title", front.title}, {"bounds", std::move(bounds)}};
}

FrontWindowIdentity front_window_from_wire(const Json& value) {
  FrontWindowIdentity front;
  if (!value.is_object()) return front;
  front.bundle_id = wire_text(value, "bundle");
  front.title = wire_text(value, "title");
  if (const auto pid = value.find("pid"); pid != value.end())
    if (const auto n = json::as_int64(*pid); n && *n > 0 && *n <= INT32_MAX) front.pid = static_cast<int>(*n);
  if (const auto bounds = value.find("bounds"); bounds != value.end() && bounds->is_array() && bounds->size() == 4) {
    std::array<int, 4> parts{};
    bool whole = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto n = json::as_int64((*bounds)[i]);
      whole = whole && n && *n >= INT32_MIN && *n <= INT32_MAX;
      if (whole) parts[i] = static_cast<int>(*n);
    }
    if (whole) front.bounds = WindowBounds{parts[0], parts[1], parts[2], parts[3]};
  }
  return front;
}

BrowserTabReading tab_reading_from_wire(const Json& value) {
  BrowserTabReading reading;
  reading.bus = wire_flag(value, "bus");
  reading.window = wire_flag(value, "window");
  reading.address_field = wire_flag(value, "field");
  reading.private_window = wire_flag(value, "private");
  reading.ordinary_window = wire_flag(value, "ordinary");
  reading.editing = wire_flag(value, "editing");
  reading.timed_out = wire_flag(value, "timedOut");
  reading.address = wire_text(value, "address");
  return reading;
}

}  // namespace pellakin::desktop::platform
