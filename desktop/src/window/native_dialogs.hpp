#pragma once
// Native dialogs for worker threads: the dialog shows on the main thread while the calling
// thread waits for the answer. Never call these on the main thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// The text of the button pressed; none when the dialog was closed otherwise or the shell is gone.
std::optional<std::string> ask_message_dialog(Shell& shell, const MessageDialog& dialog);
// The same with a dialog made on the main thread, where it may read the shell's state.
std::optional<std::string> ask_message_dialog(Shell& shell, std::function<MessageDialog(Shell&)> make);
// A warning with one OK button; returns once it is closed.
void show_warning_dialog(Shell& shell, const std::string& title, const std::string& text);
// The same with a text made on the main thread, where it may read the shell's state.
void show_warning_dialog(Shell& shell, const std::string& title, std::function<std::string(Shell&)> text);
// The chosen file's path, none when cancelled.
std::optional<std::string> ask_file_dialog(Shell& shell, const std::string& title, const std::string& folder);
// Several files of one filter, empty when cancelled or the shell is gone.
std::vector<std::string> ask_files_dialog(Shell& shell, const std::string& title, const std::string& filter_name,
                                          const std::vector<std::string>& extensions);
// One folder, none when cancelled.
std::optional<std::string> ask_folder_dialog(Shell& shell, const std::string& title, const std::string& folder);

}  // namespace pellakin::desktop
