#pragma once
// Test helper: an accessibility tree the test writes, standing in for an application's. Reading an
// element's role can advance a scripted clock, so a walk can be made to take as long as a test needs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/video/capture/ax.hpp"

namespace pellakin::desktop::testing {

struct ScriptedAxElement : std::enable_shared_from_this<ScriptedAxElement> {
  std::string role;
  std::string title;
  std::string subrole;
  std::string description;
  std::optional<video::capture::AxFrame> frame;
  std::optional<int64_t> chars;
  std::vector<std::shared_ptr<ScriptedAxElement>> kids;
  std::weak_ptr<ScriptedAxElement> up;

  // Adds a child and answers it, for building trees in a line.
  std::shared_ptr<ScriptedAxElement> add(std::string child_role, std::string child_title,
                                         std::optional<video::capture::AxFrame> child_frame = std::nullopt) {
    auto child = std::make_shared<ScriptedAxElement>();
    child->role = std::move(child_role);
    child->title = std::move(child_title);
    child->frame = child_frame;
    child->up = weak_from_this();
    kids.push_back(child);
    return child;
  }
};

class ScriptedAxNode final : public video::capture::AxNode {
 public:
  ScriptedAxNode(std::shared_ptr<ScriptedAxElement> element, uint64_t* clock, uint64_t ms_per_read)
      : element_(std::move(element)), clock_(clock), ms_per_read_(ms_per_read) {}
  std::string role() override {
    if (clock_) *clock_ += ms_per_read_;
    return element_->role;
  }
  std::string subrole() override { return element_->subrole; }
  std::string title() override { return element_->title; }
  std::string description() override { return element_->description; }
  std::optional<video::capture::AxFrame> frame() override { return element_->frame; }
  std::optional<int64_t> character_count() override { return element_->chars; }
  std::vector<std::unique_ptr<video::capture::AxNode>> children() override {
    std::vector<std::unique_ptr<video::capture::AxNode>> out;
    for (const auto& kid : element_->kids) out.push_back(std::make_unique<ScriptedAxNode>(kid, clock_, ms_per_read_));
    return out;
  }
  std::unique_ptr<video::capture::AxNode> parent() override {
    auto up = element_->up.lock();
    if (!up) return nullptr;
    return std::make_unique<ScriptedAxNode>(up, clock_, ms_per_read_);
  }

 private:
  std::shared_ptr<ScriptedAxElement> element_;
  uint64_t* clock_;
  uint64_t ms_per_read_;
};

// One focused application with one window; `hit` is what a click anywhere lands on.
class ScriptedAxTree final : public video::capture::AxTree {
 public:
  video::capture::AxOwner owner{"TextEdit", "com.apple.textedit", "Notes", 4242};
  std::shared_ptr<ScriptedAxElement> window = make_window();
  std::optional<video::capture::AxFrame> window_frame;
  std::shared_ptr<ScriptedAxElement> hit;
  uint64_t* clock = nullptr;
  uint64_t ms_per_read = 0;
  int hits_asked = 0;
  bool answers = true;  // false: an accessibility bus that never answers

  bool trusted() override { return answers; }
  std::optional<video::capture::AxFocus> focused() override {
    if (!window) return std::nullopt;
    return video::capture::AxFocus{owner, std::make_unique<ScriptedAxNode>(window, clock, ms_per_read), window_frame};
  }
  std::optional<video::capture::AxHit> element_at(double, double) override {
    ++hits_asked;
    if (!hit) return std::nullopt;
    return video::capture::AxHit{owner, std::make_unique<ScriptedAxNode>(hit, nullptr, 0)};
  }

 private:
  static std::shared_ptr<ScriptedAxElement> make_window() {
    auto w = std::make_shared<ScriptedAxElement>();
    w->role = "AXWindow";
    return w;
  }
};

}  // namespace pellakin::desktop::testing
