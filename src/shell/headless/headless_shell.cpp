/*
 * Tasks from any thread enter a queue under mu_, and run_loop takes them out one at a time and
 * runs them on its own thread. run_on_loop adds a wait on top of post. The recorded events, the
 * window flag and the tray item sit behind the same mutex, so other threads can read them without
 * going through the loop.
 */
#include "shell/headless/headless_shell.h"

#include <future>

namespace ov {

// Has its own mutex because whoever holds the shared pointer sets the text without the shell's
// lock.
class HeadlessShell::ToggleItem : public TrayItem {
 public:
  explicit ToggleItem(std::string text) : text_(std::move(text)) {}
  Status set_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ = text;
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> resource_dir)
    : resource_dir_(std::move(resource_dir)) {}

int HeadlessShell::run_loop() {
  for (;;) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !tasks_.empty() || exit_code_; });
    // An empty queue here means an exit code is set. loop_ended_ is set under the same lock that
    // saw the queue empty, so post cannot slip in a task that would never run.
    if (tasks_.empty()) {
      loop_ended_ = true;
      return *exit_code_;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // The task runs unlocked because it may call post or set_window_visible, which take this
    // non-recursive mutex themselves.
    lock.unlock();
    task();
  }
}

// Must not be called from the loop's own thread: it would wait for a task that cannot start until
// it returns.
bool HeadlessShell::run_on_loop(std::function<void()> task) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([task = std::move(task), done] {
        task();
        done->set_value();
      }))
    return false;
  finished.wait();
  return true;
}

bool HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), std::string(payload_json)});
  return true;
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string HeadlessShell::toggle_label() const {
  std::shared_ptr<ToggleItem> item;
  {
    std::lock_guard lock(mu_);
    item = toggle_;
  }
  // The text is read after mu_ is released, so the two mutexes are never nested here. Before
  // build_tray the label is empty.
  return item ? item->text() : std::string();
}

bool HeadlessShell::window_visible() const {
  std::lock_guard lock(mu_);
  return window_visible_;
}

void HeadlessShell::set_window_visible(bool visible) {
  std::lock_guard lock(mu_);
  window_visible_ = visible;
}

std::optional<std::filesystem::path> HeadlessShell::resource_dir() {
  return resource_dir_;
}

std::optional<std::filesystem::path> HeadlessShell::resolve_resource(std::string_view name) {
  if (!resource_dir_) return std::nullopt;
  return *resource_dir_ / name;
}

Result<std::shared_ptr<TrayItem>> HeadlessShell::build_tray(const TraySpec& spec) {
  std::string first;
  // If several entries carry the toggle's id, the last one gives the label; if none does, it
  // starts empty.
  for (const auto& item : spec.menu)
    if (item.id == spec.toggle_item_id) first = item.text;
  auto item = std::make_shared<ToggleItem>(first);
  std::lock_guard lock(mu_);
  toggle_ = item;
  return std::shared_ptr<TrayItem>(item);
}

Status HeadlessShell::show_main_window() {
  set_window_visible(true);
  return {};
}

Status HeadlessShell::hide_main_window() {
  set_window_visible(false);
  return {};
}

Status HeadlessShell::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first code wins: a request for 0 followed by one for 1 still exits with 0.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_one();
  return {};
}

}  // namespace ov
