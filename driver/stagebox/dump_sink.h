#pragma once

namespace kel::driver {

// Where dump lines go: line(context, text) once per line, synchronously; the text is valid only
// during the call. An empty sink drops every line.
struct DumpSink {
  void (*line)(void* context, const char* text) = nullptr;
  void* context = nullptr;

  void operator()(const char* text) const {
    if (line != nullptr) line(context, text);
  }
  explicit operator bool() const { return line != nullptr; }
};

}  // namespace kel::driver
