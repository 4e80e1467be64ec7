#include "desktop/src/platform/atspi_ax_tree.hpp"

#include <atspi/atspi.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text/utf8.hpp"
#include "desktop/src/platform/atspi_connection.hpp"
#include "desktop/src/platform/atspi_objects.hpp"

namespace pellakin::desktop::platform {
namespace {


constexpr int kAtspiCallTimeoutMs = 200;
constexpr int kAtspiHitDepth = 64;

std::optional<AxFrame> atspi_frame(AtspiAccessible* acc) {
  AtspiComponent* component = atspi_accessible_get_component_iface(acc);
  if (!component) return std::nullopt;
  GError* error = nullptr;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(component);
  if (atspi_failed(error) || !rect) {
    if (rect) g_free(rect);
    return std::nullopt;
  }
  AxFrame frame{static_cast<double>(rect->x), static_cast<double>(rect->y), static_cast<double>(rect->width),
                static_cast<double>(rect->height)};
  g_free(rect);
  return frame;
}

// AT-SPI roles under the names the watcher's role lists use.
std::string ax_role_name(AtspiAccessible* acc) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(acc, &error);
  if (atspi_failed(error)) return {};
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON: return "AXButton";
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXCheckBox";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_LABEL: return "AXStaticText";
    case ATSPI_ROLE_STATIC: return "AXStaticText";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXSecureTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
      return atspi_has_state(acc, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_MENU: return "AXMenuBarItem";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_PAGE_TAB: return "AXTab";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return "AXImage";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_PROGRESS_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_SPIN_BUTTON: return "AXIncrementor";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_SEPARATOR:
      return "AXSplitter";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
      return "AXWindow";
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return "AXDialog";
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_PARAGRAPH: return "AXStaticText";
    default: return "AXGroup";
  }
}

class AtspiNode final : public AxNode {
 public:
  explicit AtspiNode(AtspiRef acc) : acc_(std::move(acc)) {}
  std::string role() override { return ax_role_name(acc_.p); }
  std::string subrole() override { return {}; }
  std::string title() override { return atspi_name(acc_.p); }
  std::string description() override { return atspi_description(acc_.p); }
  std::optional<AxFrame> frame() override { return atspi_frame(acc_.p); }
  std::optional<int64_t> character_count() override {
    AtspiText* text = atspi_accessible_get_text_iface(acc_.p);
    if (!text) return std::nullopt;
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    g_object_unref(text);
    if (atspi_failed(error)) return std::nullopt;
    return count;
  }
  std::vector<std::unique_ptr<AxNode>> children() override {
    std::vector<std::unique_ptr<AxNode>> out;
    for (auto& child : atspi_children(acc_.p)) out.push_back(std::make_unique<AtspiNode>(std::move(child)));
    return out;
  }
  std::unique_ptr<AxNode> parent() override {
    GError* error = nullptr;
    AtspiAccessible* up = atspi_accessible_get_parent(acc_.p, &error);
    if (atspi_failed(error) || !up) return nullptr;
    return std::make_unique<AtspiNode>(AtspiRef(up));
  }

 private:
  AtspiRef acc_;
};

bool frame_contains(const std::optional<AxFrame>& f, double x, double y) {
  return f && x >= f->x && y >= f->y && x < f->x + f->width && y < f->y + f->height;
}

class AtspiTree final : public AxTree {
 public:
  bool trusted() override {
    if (!ok_) ok_ = atspi_connect(kAtspiCallTimeoutMs);
    return ok_;
  }

  std::optional<AxFocus> focused() override {
    for (auto& [app, windows] : applications()) {
      for (auto& window : windows) {
        if (!atspi_has_state(window.p, ATSPI_STATE_ACTIVE)) continue;
        AxFocus focus;
        focus.owner = owner_of(app.p, window.p);
        focus.window_frame = atspi_frame(window.p);
        focus.window = std::make_unique<AtspiNode>(std::move(window));
        return focus;
      }
    }
    return std::nullopt;
  }

  std::optional<AxHit> element_at(double x, double y) override {
    auto apps = applications();
    // The active window first: it is on top where windows overlap.
    for (const bool active_pass : {true, false}) {
      for (auto& [app, windows] : apps) {
        for (auto& window : windows) {
          if (!window || atspi_has_state(window.p, ATSPI_STATE_ACTIVE) != active_pass) continue;
          if (!atspi_has_state(window.p, ATSPI_STATE_SHOWING) || !frame_contains(atspi_frame(window.p), x, y)) continue;
          AxHit hit;
          hit.owner = owner_of(app.p, window.p);
          hit.element = std::make_unique<AtspiNode>(deepest_at(std::move(window), x, y));
          return hit;
        }
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<AtspiRef, std::vector<AtspiRef>>> applications() {
    std::vector<std::pair<AtspiRef, std::vector<AtspiRef>>> out;
    if (!ok_) return out;
    atspi_dispatch_announcements();
    AtspiRef desktop(atspi_get_desktop(0));
    if (!desktop) return out;
    for (auto& app : atspi_children(desktop.p)) {
      auto windows = atspi_children(app.p);
      out.emplace_back(std::move(app), std::move(windows));
    }
    return out;
  }

  static AxOwner owner_of(AtspiAccessible* app, AtspiAccessible* window) {
    AxOwner owner;
    owner.app_title = atspi_name(app);
    owner.bundle_id = text::to_lower(owner.app_title);
    owner.window_title = atspi_name(window);
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(app, &error);
    owner.pid = atspi_failed(error) ? 0 : static_cast<int32_t>(pid);
    return owner;
  }

  // The toolkit answers the child under a point one level at a time.
  static AtspiRef deepest_at(AtspiRef node, double x, double y) {
    for (int depth = 0; depth < kAtspiHitDepth; ++depth) {
      AtspiComponent* component = atspi_accessible_get_component_iface(node.p);
      if (!component) break;
      GError* error = nullptr;
      AtspiAccessible* child = atspi_component_get_accessible_at_point(
          component, static_cast<gint>(x), static_cast<gint>(y), ATSPI_COORD_TYPE_SCREEN, &error);
      g_object_unref(component);
      if (atspi_failed(error) || !child) break;
      if (child == node.p) {
        g_object_unref(child);
        break;
      }
      node = AtspiRef(child);
    }
    return node;
  }

  bool ok_ = false;
};

}  // namespace

std::unique_ptr<AxTree> make_atspi_ax_tree() { return std::make_unique<AtspiTree>(); }

}  // namespace pellakin::desktop::platform
