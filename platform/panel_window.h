#pragma once
// The control panel's window on a system without its web view: headless. Loading a page prints its
// address as one line on the output stream and probes it with one HTTP request on the loopback
// interface; a load that gets no reply is a navigation failure. The title and the HTML shown are
// recorded; geometry, menu and appearance have no counterpart here. The page's script channel is
// the headless one unless another is given.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/script_channel.h"

namespace kel::platform {

class PanelWindow {
 public:
  using NavigationFailed = std::function<void(const std::string& error)>;

  // A window whose page addresses go to out (standard output in the application) and whose page
  // talks through channel (null: the headless channel).
  explicit PanelWindow(std::FILE* out = stdout, std::shared_ptr<IScriptChannel> channel = nullptr);

  // The page's script channel; work that answers the page later keeps a reference of its own.
  const std::shared_ptr<IScriptChannel>& script_channel() const { return channel_; }

  // Records the window's title.
  void set_title(const std::string& title) { title_ = title; }
  const std::string& title() const { return title_; }
  // Called with an error text when a page never starts loading.
  void set_navigation_failed(NavigationFailed handler) { navigation_failed_ = std::move(handler); }

  // Prints url as one line and probes it: loaded when an HTTP reply begins within timeout; else the
  // navigation-failure handler runs. Only http addresses on localhost or 127.0.0.1 are probed.
  void load_url(const std::string& url, std::chrono::milliseconds timeout);
  // Shows a page given as HTML text (recorded; nothing is fetched).
  void load_html(const std::string& html);
  // Removes the page's script message handler of that name from the channel.
  void remove_script_handler(const std::string& name);

  // The address last loaded; empty while an HTML page is shown.
  const std::string& url() const { return url_; }
  // True when the last load got a reply (or HTML was shown).
  bool page_loaded() const { return loaded_; }
  // The HTML page shown; empty while an address is loaded.
  const std::string& html() const { return html_; }
  // True once the script message handler was removed (at quit).
  bool script_handler_removed() const { return script_handler_removed_; }

 private:
  std::FILE* out_;
  std::string title_;
  std::string url_;
  std::string html_;
  bool loaded_ = false;
  bool script_handler_removed_ = false;
  NavigationFailed navigation_failed_;
  std::shared_ptr<IScriptChannel> channel_;
};

}  // namespace kel::platform
