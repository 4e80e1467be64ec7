#include "engine/src/platform/helpers/atspi_app_cache.hpp"

#include <algorithm>

#include "engine/src/platform/helpers/atspi_roles.hpp"

namespace pk_worker {
namespace {

std::string iter_string(DBusMessageIter* it) {
  const char* value = nullptr;
  dbus_message_iter_get_basic(it, &value);
  return value ? value : "";
}

template <typename T>
T iter_basic(DBusMessageIter* it) {
  T value{};
  dbus_message_iter_get_basic(it, &value);
  return value;
}

// The path member of an "(so)" reference.
std::string ref_path(DBusMessageIter* it) {
  DBusMessageIter ref;
  dbus_message_iter_recurse(it, &ref);
  dbus_message_iter_next(&ref);
  return iter_string(&ref);
}

// The interfaces of an "as" list that a walk asks of: Text and Component.
void note_interfaces(CacheItem& item, DBusMessageIter* names) {
  while (dbus_message_iter_get_arg_type(names) == DBUS_TYPE_STRING) {
    std::string name = iter_string(names);
    item.text = item.text || name == "org.a11y.atspi.Text";
    item.component = item.component || name == "org.a11y.atspi.Component";
    dbus_message_iter_next(names);
  }
}

// The two words of an "au" state set as one set of bits.
uint64_t state_words(DBusMessageIter* words) {
  uint64_t states = 0;
  for (unsigned w = 0; w < 2 && dbus_message_iter_get_arg_type(words) == DBUS_TYPE_UINT32; ++w) {
    states |= static_cast<uint64_t>(iter_basic<dbus_uint32_t>(words)) << (32 * w);
    dbus_message_iter_next(words);
  }
  return states;
}

DBusMessage* call_app(const AppCache& cache, const std::string& path, const char* iface, const char* method,
                      const std::vector<int>& ints, const std::vector<uint32_t>& uints = {}) {
  DBusMessage* call = dbus_message_new_method_call(cache.bus_name.c_str(), path.c_str(), iface, method);
  if (!call) return nullptr;
  for (int v : ints) {
    dbus_int32_t x = v;
    dbus_message_append_args(call, DBUS_TYPE_INT32, &x, DBUS_TYPE_INVALID);
  }
  for (uint32_t v : uints) {
    dbus_uint32_t x = v;
    dbus_message_append_args(call, DBUS_TYPE_UINT32, &x, DBUS_TYPE_INVALID);
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(cache.bus, call, 3000, &error);
  dbus_message_unref(call);
  dbus_error_free(&error);
  return reply;
}

}  // namespace

std::optional<AppCache> read_app_cache(AtspiAccessible* app) {
  AtspiApplication* application = reinterpret_cast<AtspiObject*>(app)->app;
  if (!application || !application->bus_name || !application->bus) return std::nullopt;
  AppCache cache;
  cache.bus_name = application->bus_name;
  cache.bus = application->bus;
  DBusMessage* reply = call_app(cache, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems", {});
  if (!reply) return std::nullopt;
  const char* signature = dbus_message_get_signature(reply);
  if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN || !signature ||
      std::string(signature) != "a((so)(so)(so)iiassusau)") {
    dbus_message_unref(reply);
    return std::nullopt;
  }
  DBusMessageIter top, array;
  dbus_message_iter_init(reply, &top);
  dbus_message_iter_recurse(&top, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
    DBusMessageIter f;
    dbus_message_iter_recurse(&array, &f);
    CacheItem item;
    item.path = ref_path(&f);
    dbus_message_iter_next(&f);  // the application
    dbus_message_iter_next(&f);
    item.parent = ref_path(&f);
    dbus_message_iter_next(&f);
    item.index = iter_basic<dbus_int32_t>(&f);
    dbus_message_iter_next(&f);
    item.child_count = iter_basic<dbus_int32_t>(&f);
    dbus_message_iter_next(&f);
    DBusMessageIter ifaces;
    dbus_message_iter_recurse(&f, &ifaces);
    note_interfaces(item, &ifaces);
    dbus_message_iter_next(&f);
    item.name = iter_string(&f);
    dbus_message_iter_next(&f);
    item.role = iter_basic<dbus_uint32_t>(&f);
    dbus_message_iter_next(&f);  // the description
    dbus_message_iter_next(&f);
    DBusMessageIter states;
    dbus_message_iter_recurse(&f, &states);
    item.states |= state_words(&states);
    cache.by_path[item.path] = cache.items.size();
    cache.items.push_back(std::move(item));
    dbus_message_iter_next(&array);
  }
  dbus_message_unref(reply);
  for (std::size_t i = 0; i < cache.items.size(); ++i) {
    auto parent = cache.by_path.find(cache.items[i].parent);
    if (parent != cache.by_path.end() && parent->second != i) cache.items[parent->second].children.push_back(i);
  }
  for (auto& item : cache.items) {
    std::sort(item.children.begin(), item.children.end(),
              [&](std::size_t a, std::size_t b) { return cache.items[a].index < cache.items[b].index; });
  }
  return cache;
}

namespace {

// Reply readers; each takes the reply (none: the call failed) and releases it.
std::optional<Extents> extents_reply(DBusMessage* reply) {
  if (!reply) return std::nullopt;
  std::optional<Extents> out;
  const char* signature = dbus_message_get_signature(reply);
  if (signature && std::string(signature) == "(iiii)") {
    DBusMessageIter top, f;
    dbus_message_iter_init(reply, &top);
    dbus_message_iter_recurse(&top, &f);
    Extents e;
    int* slots[] = {&e.x, &e.y, &e.width, &e.height};
    for (int* slot : slots) {
      *slot = iter_basic<dbus_int32_t>(&f);
      dbus_message_iter_next(&f);
    }
    if (e.width > 0 && e.height > 0) out = e;
  }
  dbus_message_unref(reply);
  return out;
}

// A reply of one text, or of one text in a variant (a property).
std::optional<std::string> text_reply(DBusMessage* reply) {
  if (!reply) return std::nullopt;
  std::optional<std::string> out;
  DBusMessageIter top;
  if (dbus_message_iter_init(reply, &top)) {
    if (dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
      DBusMessageIter inner;
      dbus_message_iter_recurse(&top, &inner);
      if (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_STRING) out = iter_string(&inner);
    } else if (dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_STRING) {
      out = iter_string(&top);
    }
  }
  dbus_message_unref(reply);
  return out;
}

}  // namespace

std::optional<Extents> cached_extents(const AppCache& cache, const CacheItem& item) {
  if (item.extents) return *item.extents;
  if (!item.component) return std::nullopt;
  return extents_reply(call_app(cache, item.path, "org.a11y.atspi.Component", "GetExtents", {}, {ATSPI_COORD_TYPE_SCREEN}));
}

std::optional<std::string> cached_text(const AppCache& cache, const CacheItem& item) {
  if (item.shown_text) return *item.shown_text;
  if (!item.text) return std::nullopt;
  return text_reply(call_app(cache, item.path, "org.a11y.atspi.Text", "GetText", {0, -1}));
}

namespace {

// Many calls in flight at once: an app answers them one after the other, but no call waits for
// the one before it to come back. Replies in the order of the calls (none for a failed call).
// Past the deadline the calls not yet sent are dropped (no reply).
std::vector<DBusMessage*> exchange(DBusConnection* bus, std::vector<DBusMessage*> calls,
                                   std::chrono::steady_clock::time_point deadline) {
  constexpr std::size_t kInFlight = 200;
  std::vector<DBusMessage*> replies(calls.size(), nullptr);
  for (std::size_t start = 0; start < calls.size(); start += kInFlight) {
    const std::size_t end = std::min(calls.size(), start + kInFlight);
    if (std::chrono::steady_clock::now() >= deadline) {
      for (std::size_t i = start; i < calls.size(); ++i) {
        if (calls[i]) dbus_message_unref(calls[i]);
      }
      break;
    }
    std::vector<DBusPendingCall*> pending(end - start, nullptr);
    for (std::size_t i = start; i < end; ++i) {
      if (calls[i]) dbus_connection_send_with_reply(bus, calls[i], &pending[i - start], 3000);
    }
    for (std::size_t i = start; i < end; ++i) {
      if (calls[i]) dbus_message_unref(calls[i]);
      DBusPendingCall* p = pending[i - start];
      if (!p) continue;
      dbus_pending_call_block(p);
      DBusMessage* reply = dbus_pending_call_steal_reply(p);
      dbus_pending_call_unref(p);
      if (reply && dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        dbus_message_unref(reply);
        reply = nullptr;
      }
      replies[i] = reply;
    }
  }
  return replies;
}

DBusMessage* new_call(const AppCache& cache, const std::string& path, const char* iface, const char* method) {
  return dbus_message_new_method_call(cache.bus_name.c_str(), path.c_str(), iface, method);
}

}  // namespace

std::string cached_role(const CacheItem& item) {
  return role_from(
      static_cast<AtspiRole>(item.role), [&](AtspiStateType st) { return item.has(st); },
      [&] { return take_text(atspi_role_get_name(static_cast<AtspiRole>(item.role))); });
}

void fill_gap(AppCache& cache, std::size_t root, std::size_t budget,
              const std::chrono::steady_clock::time_point& deadline) {
  std::vector<std::size_t> level{root};
  std::size_t added = 0;
  while (!level.empty() && added < budget && std::chrono::steady_clock::now() < deadline) {
    std::vector<DBusMessage*> calls;
    for (std::size_t i : level) calls.push_back(new_call(cache, cache.items[i].path, "org.a11y.atspi.Accessible", "GetChildren"));
    auto replies = exchange(cache.bus, std::move(calls), deadline);
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < level.size(); ++k) {
      CacheItem& parent = cache.items[level[k]];
      parent.children.clear();
      DBusMessage* reply = replies[k];
      // A list that did not answer keeps its count unknown: the snapshot is then incomplete.
      const bool answered = reply && std::string(dbus_message_get_signature(reply)) == "a(so)";
      bool cut = false;  // more children than the budget left room for
      if (answered) {
        DBusMessageIter top, array;
        dbus_message_iter_init(reply, &top);
        dbus_message_iter_recurse(&top, &array);
        for (int index = 0; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT && added < budget; ++index) {
          DBusMessageIter ref;
          dbus_message_iter_recurse(&array, &ref);
          const std::string bus = iter_string(&ref);
          dbus_message_iter_next(&ref);
          const std::string path = iter_string(&ref);
          dbus_message_iter_next(&array);
          if (bus != cache.bus_name || cache.by_path.contains(path)) continue;  // another app's, or a loop
          CacheItem child;
          child.path = path;
          child.parent = parent.path;
          child.index = index;
          child.child_count = -1;
          cache.by_path[path] = cache.items.size();
          parent.children.push_back(cache.items.size());
          next.push_back(cache.items.size());
          cache.items.push_back(std::move(child));
          ++added;
        }
        cut = dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT;
      }
      if (reply) dbus_message_unref(reply);
      parent.child_count = answered && !cut ? static_cast<int>(parent.children.size()) : -1;
    }
    // Name, role, states and interfaces of the new level.
    std::vector<DBusMessage*> props;
    for (std::size_t i : next) {
      const std::string& path = cache.items[i].path;
      DBusMessage* name = new_call(cache, path, "org.freedesktop.DBus.Properties", "Get");
      const char* iface = "org.a11y.atspi.Accessible";
      const char* prop = "Name";
      if (name) dbus_message_append_args(name, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
      props.push_back(name);
      props.push_back(new_call(cache, path, "org.a11y.atspi.Accessible", "GetRole"));
      props.push_back(new_call(cache, path, "org.a11y.atspi.Accessible", "GetState"));
      props.push_back(new_call(cache, path, "org.a11y.atspi.Accessible", "GetInterfaces"));
    }
    auto answers = exchange(cache.bus, std::move(props), deadline);
    for (std::size_t k = 0; k < next.size(); ++k) {
      CacheItem& item = cache.items[next[k]];
      item.name = text_reply(answers[4 * k]).value_or("");
      if (DBusMessage* r = answers[4 * k + 1]) {
        DBusMessageIter top;
        if (dbus_message_iter_init(r, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_UINT32) {
          item.role = iter_basic<dbus_uint32_t>(&top);
        }
        dbus_message_unref(r);
      }
      if (DBusMessage* r = answers[4 * k + 2]) {
        DBusMessageIter top, words;
        if (dbus_message_iter_init(r, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_ARRAY) {
          dbus_message_iter_recurse(&top, &words);
          item.states |= state_words(&words);
        }
        dbus_message_unref(r);
      }
      if (DBusMessage* r = answers[4 * k + 3]) {
        DBusMessageIter top, names;
        if (dbus_message_iter_init(r, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_ARRAY) {
          dbus_message_iter_recurse(&top, &names);
          note_interfaces(item, &names);
        }
        dbus_message_unref(r);
      }
    }
    // Bounds of those that will be listed, and the text of text fields.
    std::vector<DBusMessage*> shown;
    std::vector<std::pair<std::size_t, bool>> asked;  // element, true: bounds, false: text
    for (std::size_t i : next) {
      const CacheItem& item = cache.items[i];
      const std::string role = cached_role(item);
      const bool text_role = role == "textfield" || role == "textarea" || role == "combobox";
      if (item.component && (!item.name.empty() || text_role || is_worker_interactive(role))) {
        DBusMessage* call = new_call(cache, item.path, "org.a11y.atspi.Component", "GetExtents");
        dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
        if (call) dbus_message_append_args(call, DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
        shown.push_back(call);
        asked.emplace_back(i, true);
      }
      if (item.text && text_role) {
        DBusMessage* call = new_call(cache, item.path, "org.a11y.atspi.Text", "GetText");
        dbus_int32_t from = 0, to = -1;
        if (call) dbus_message_append_args(call, DBUS_TYPE_INT32, &from, DBUS_TYPE_INT32, &to, DBUS_TYPE_INVALID);
        shown.push_back(call);
        asked.emplace_back(i, false);
      }
    }
    auto got = exchange(cache.bus, std::move(shown), deadline);
    for (std::size_t k = 0; k < asked.size(); ++k) {
      CacheItem& item = cache.items[asked[k].first];
      if (asked[k].second) item.extents = extents_reply(got[k]);
      else item.shown_text = text_reply(got[k]);
    }
    for (std::size_t i : next) {
      if (!cache.items[i].extents) cache.items[i].extents = std::optional<Extents>();
    }
    level = std::move(next);
  }
}

}  // namespace pk_worker
