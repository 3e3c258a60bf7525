/*
 * Records what the window shows, keeping address and HTML exclusive: loading one clears the other.
 */
#include "platform/panel_window.h"

#include "platform/headless_script_channel.h"
#include "platform/loopback_probe.h"

namespace kel::platform {

PanelWindow::PanelWindow(std::FILE* out, std::shared_ptr<IScriptChannel> channel)
    : out_(out), channel_(channel ? std::move(channel) : std::make_shared<HeadlessScriptChannel>()) {}

void PanelWindow::load_url(const std::string& url, std::chrono::milliseconds timeout) {
  url_ = url;
  html_.clear();
  if (out_) {
    std::fprintf(out_, "%s\n", url.c_str());
    // Flushed before the probe, so a reader of the stream has the address while the probe may
    // still be waiting.
    std::fflush(out_);
  }
  std::string error;
  loaded_ = probe_loopback_url(url, timeout, &error);
  // Runs inside load_url, after loaded_ is set; a handler installed later misses this failure.
  if (!loaded_ && navigation_failed_) navigation_failed_(error);
}

void PanelWindow::load_html(const std::string& html) {
  url_.clear();
  html_ = html;
  loaded_ = true;
}

void PanelWindow::remove_script_handler(const std::string& name) {
  channel_->remove_handler(name);
  script_handler_removed_ = true;
}

}  // namespace kel::platform
