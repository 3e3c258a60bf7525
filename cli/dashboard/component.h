#pragma once
// What a screen runs: a function that builds the frame and a handler that sees every event.
#include <functional>

#include "cli/dashboard/element.h"
#include "cli/dashboard/terminal_event.h"

namespace kel::term {

struct Component {
  std::function<Element()> render;
  std::function<bool(const Event&)> on_event;  // true: handled
};

// A component that draws with render and handles no event.
inline Component Renderer(std::function<Element()> render) { return Component{std::move(render), nullptr}; }

// The component with handler seeing each event first; what it declines goes to the component.
inline Component CatchEvent(Component inner, std::function<bool(const Event&)> handler) {
  auto inner_handler = inner.on_event;
  inner.on_event = [handler = std::move(handler), inner_handler = std::move(inner_handler)](const Event& e) {
    if (handler && handler(e)) return true;
    return inner_handler ? inner_handler(e) : false;
  };
  return inner;
}

}  // namespace kel::term
