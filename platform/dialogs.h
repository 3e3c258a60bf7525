#pragma once
// The panel's file pickers, in place of the macOS open panel: zenity when a display and zenity
// exist, else the answer of a cancelled picker. Tests set a scripted hook instead.
#include <functional>
#include <string>
#include <vector>

namespace kel::platform::dialogs {

// One picker to show.
struct FilePickRequest {
  std::string title;                     // the message shown with the picker
  std::vector<std::string> patterns;     // file name patterns offered ("*.gz"); empty: every file
  bool folders = false;                  // pick a folder instead of a file
};

// Answers a picker in place of the real one (the chosen path, empty when cancelled).
using FilePickHook = std::function<std::string(const FilePickRequest&)>;

// Replaces the real picker by hook for the whole process; an empty hook restores it.
void set_file_pick_hook(FilePickHook hook);

// Shows the picker on the main queue and waits for it; the chosen path, or empty when the user
// cancels or no picker can be shown (no display, no zenity).
std::string pick_file(const FilePickRequest& request);

// The zenity argument vector for a request (program path first).
std::vector<std::string> zenity_arguments(const std::string& zenity, const FilePickRequest& request);

// True when the user's first preferred language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) is Russian.
bool prefers_russian();

}  // namespace kel::platform::dialogs
