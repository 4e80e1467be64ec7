#include "desktop/src/window/native_dialogs.hpp"

#include <future>
#include <memory>

namespace pellakin::desktop {

namespace {

// The dialog is made on the main thread, then shown; the index of the button pressed.
std::optional<size_t> ask_made_dialog(Shell& shell, std::function<MessageDialog(Shell&)> make) {
  auto answer = std::make_shared<std::promise<std::optional<size_t>>>();
  auto pressed = answer->get_future();
  Shell* target = &shell;
  if (!shell.main_thread_link()->post([target, make = std::move(make), answer] {
        target->show_message_dialog(make(*target), [answer](std::optional<size_t> i) { answer->set_value(i); });
      }))
    return std::nullopt;
  return pressed.get();
}

}  // namespace

std::optional<std::string> ask_message_dialog(Shell& shell, const MessageDialog& dialog) {
  auto index = ask_made_dialog(shell, [dialog](Shell&) { return dialog; });
  if (!index || *index >= dialog.buttons.size()) return std::nullopt;
  return dialog.buttons[*index];
}

std::optional<std::string> ask_message_dialog(Shell& shell, std::function<MessageDialog(Shell&)> make) {
  // Written on the main thread before the answer, read here after it.
  auto made = std::make_shared<MessageDialog>();
  auto index = ask_made_dialog(shell, [made, make = std::move(make)](Shell& s) { return *made = make(s); });
  if (!index || *index >= made->buttons.size()) return std::nullopt;
  return made->buttons[*index];
}

void show_warning_dialog(Shell& shell, const std::string& title, const std::string& text) {
  (void)ask_message_dialog(shell, MessageDialog{title, text, {"OK"}});
}

void show_warning_dialog(Shell& shell, const std::string& title, std::function<std::string(Shell&)> text) {
  (void)ask_made_dialog(shell, [title, text = std::move(text)](Shell& s) { return MessageDialog{title, text(s), {"OK"}}; });
}

namespace {

std::optional<std::string> ask_chooser(Shell& shell, bool folders, const std::string& title, const std::string& folder) {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto chosen = answer->get_future();
  Shell* target = &shell;
  if (!shell.main_thread_link()->post([target, folders, title, folder, answer] {
        auto reply = [answer](std::optional<std::string> p) { answer->set_value(std::move(p)); };
        if (folders) {
          target->choose_folder(title, folder, reply);
        } else {
          target->choose_file(title, folder, reply);
        }
      }))
    return std::nullopt;
  return chosen.get();
}

}  // namespace

std::optional<std::string> ask_file_dialog(Shell& shell, const std::string& title, const std::string& folder) {
  return ask_chooser(shell, false, title, folder);
}

std::optional<std::string> ask_folder_dialog(Shell& shell, const std::string& title, const std::string& folder) {
  return ask_chooser(shell, true, title, folder);
}

std::vector<std::string> ask_files_dialog(Shell& shell, const std::string& title, const std::string& filter_name,
                                          const std::vector<std::string>& extensions) {
  auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
  auto chosen = answer->get_future();
  Shell* target = &shell;
  if (!shell.main_thread_link()->post([target, title, filter_name, extensions, answer] {
        target->choose_files(title, filter_name, extensions,
                             [answer](std::vector<std::string> paths) { answer->set_value(std::move(paths)); });
      }))
    return {};
  return chosen.get();
}

}  // namespace pellakin::desktop
