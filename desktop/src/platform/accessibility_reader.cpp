#include "desktop/src/platform/accessibility_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/fs/write_all.hpp"
#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "desktop/src/platform/accessibility_reader_wire.hpp"

namespace pellakin::desktop::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every call the reader makes on the bus waits at most 200 ms, but one request can make many
// (an element's children, a walk of a browser's toolbar); past this it counts as hung.
constexpr milliseconds kRequestLimit{10'000};
// A front-tab read bounds its own bus calls; past its limit the reader is only written and read.
constexpr milliseconds kFrontTabReplyGrace{250};
// A reader started for a request connects to the bus first.
constexpr milliseconds kReaderStartAllowance{3'000};
constexpr std::size_t kAnswerCap = 16 * 1024 * 1024;

struct ReaderAnswer {
  Json value;
  uint64_t generation = 0;  // the reader process that answered
};

class ReaderChannel {
 public:
  // `elements_of`: 0 for a request that names no element, which starts the reader when none
  // runs; else the reader whose elements the request names, and none when that one is gone.
  std::optional<ReaderAnswer> ask(Json request, milliseconds limit, uint64_t elements_of = 0) {
    std::lock_guard lock(mutex_);
    if (elements_of != 0 && (elements_of != generation_ || !child_.running())) return std::nullopt;
    if (!child_.running()) {
      if (!start()) return std::nullopt;
      limit += kReaderStartAllowance;
    }
    if (!drops_.empty()) request["drop"] = std::exchange(drops_, {});
    const std::string line = json::write(request) + "\n";
    auto answer = fs::write_all(child_.stdin_pipe().get(), line) ? read_line(Clock::now() + limit) : std::nullopt;
    if (!answer) {
      stop();
      return std::nullopt;
    }
    auto parsed = json::parse(*answer);
    if (!parsed || !parsed->is_object()) {
      stop();
      return std::nullopt;
    }
    return ReaderAnswer{std::move(*parsed), generation_};
  }

  // The element is given up; the reader hears it with the next request.
  void drop(uint64_t generation, int64_t element) {
    std::lock_guard lock(mutex_);
    if (generation == generation_ && child_.running()) drops_.push_back(element);
  }

  void set_program(std::string path) {
    std::lock_guard lock(mutex_);
    program_ = std::move(path);
    if (child_.running()) stop();
  }

 private:
  bool start() {
    // A reader that ended must not end the program with SIGPIPE when it is written to.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
    std::string program = program_;
    if (program.empty()) program = process::current_exe().value_or("");
    if (program.empty()) return false;
    process::Command command(program);
    command.arg(std::string(kAccessibilityReaderFlag));
    command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).die_with_parent();
    auto child = command.spawn();
    if (!child) return false;
    child_ = std::move(*child);
    ++generation_;
    buffer_.clear();
    drops_.clear();
    return true;
  }

  void stop() {
    child_.kill();
    (void)child_.wait();
    child_ = process::Child();
    buffer_.clear();
    drops_.clear();
  }

  std::optional<std::string> read_line(Clock::time_point deadline) {
    while (true) {
      if (const auto eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      if (buffer_.size() > kAnswerCap) return std::nullopt;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;  // the reader ended
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::mutex mutex_;
  std::string program_;
  process::Child child_;
  uint64_t generation_ = 0;
  std::string buffer_;
  std::vector<int64_t> drops_;
};

// Never destroyed: the watcher's and the tracker's threads may still read at exit.
ReaderChannel& channel() {
  static auto* reader = new ReaderChannel;
  return *reader;
}

class ReaderNode final : public AxNode {
 public:
  ReaderNode(int64_t element, uint64_t generation) : element_(element), generation_(generation) {}
  ~ReaderNode() override { channel().drop(generation_, element_); }
  ReaderNode(const ReaderNode&) = delete;
  ReaderNode& operator=(const ReaderNode&) = delete;

  std::string role() override { return text("role"); }
  std::string subrole() override { return text("subrole"); }
  std::string title() override { return text("title"); }
  std::string description() override { return text("description"); }
  std::optional<AxFrame> frame() override {
    const auto answer = ask("frame");
    return answer ? frame_from_wire(answer->value.value("frame", Json())) : std::nullopt;
  }
  std::optional<int64_t> character_count() override {
    const auto answer = ask("characters");
    return answer ? json::as_int64(answer->value.value("count", Json())) : std::nullopt;
  }
  std::vector<std::unique_ptr<AxNode>> children() override {
    std::vector<std::unique_ptr<AxNode>> out;
    const auto answer = ask("children");
    if (!answer) return out;
    const Json elements = answer->value.value("elements", Json());
    if (!elements.is_array()) return out;
    for (const auto& id : elements)
      if (const auto n = json::as_int64(id); n && *n > 0) out.push_back(std::make_unique<ReaderNode>(*n, generation_));
    return out;
  }
  std::unique_ptr<AxNode> parent() override {
    const auto answer = ask("parent");
    const auto id = answer ? wire_element(answer->value, "element") : std::nullopt;
    return id ? std::make_unique<ReaderNode>(*id, generation_) : nullptr;
  }

 private:
  std::optional<ReaderAnswer> ask(const char* op) {
    return channel().ask({{"op", op}, {"node", element_}}, kRequestLimit, generation_);
  }
  std::string text(const char* op) {
    const auto answer = ask(op);
    return answer ? wire_text(answer->value, "text") : std::string();
  }

  int64_t element_;
  uint64_t generation_;
};

std::unique_ptr<AxNode> node_of(const Json& value, std::string_view key, uint64_t generation) {
  const auto id = wire_element(value, key);
  return id ? std::make_unique<ReaderNode>(*id, generation) : nullptr;
}

// The object an answer holds under `key`, and the reader that gave it; none for no answer or none
// found.
std::optional<std::pair<Json, uint64_t>> answer_object(Json request, const char* key) {
  const auto answer = channel().ask(std::move(request), kRequestLimit);
  if (!answer) return std::nullopt;
  Json object = answer->value.value(key, Json());
  if (!object.is_object()) return std::nullopt;
  return std::pair{std::move(object), answer->generation};
}

class ReaderTree final : public AxTree {
 public:
  bool trusted() override {
    const auto answer = channel().ask({{"op", "trusted"}}, kRequestLimit);
    return answer && wire_flag(answer->value, "ok");
  }

  std::optional<AxFocus> focused() override {
    const auto focus = answer_object({{"op", "focused"}}, "focus");
    if (!focus) return std::nullopt;
    const auto& [found, generation] = *focus;
    AxFocus out;
    out.owner = owner_from_wire(found.value("owner", Json()));
    out.window = node_of(found, "window", generation);
    out.window_frame = frame_from_wire(found.value("frame", Json()));
    return out;
  }

  std::optional<AxHit> element_at(double x, double y) override {
    const auto hit = answer_object({{"op", "element_at"}, {"x", x}, {"y", y}}, "hit");
    if (!hit) return std::nullopt;
    const auto& [found, generation] = *hit;
    AxHit out;
    out.owner = owner_from_wire(found.value("owner", Json()));
    out.element = node_of(found, "element", generation);
    return out;
  }
};

}  // namespace

std::unique_ptr<AxTree> make_reader_ax_tree() { return std::make_unique<ReaderTree>(); }

BrowserTabReading read_browser_front_tab(const FrontWindowIdentity& front, int limit_ms) {
  if (limit_ms <= 0) return {};
  const auto answer = channel().ask({{"op", "front_tab"}, {"front", front_window_to_wire(front)}, {"limitMs", limit_ms}},
                                    milliseconds(limit_ms) + kFrontTabReplyGrace);
  return answer ? tab_reading_from_wire(answer->value) : BrowserTabReading{};
}

// test seam
void set_accessibility_reader_program(std::string path) { channel().set_program(std::move(path)); }

}  // namespace pellakin::desktop::platform
