/*
 * Builds the element tree and does no measuring or drawing. Each function wraps its arguments in a
 * new shared node whose kind tells the layout which of the other fields count. Decorators wrap the
 * element in a further node, so in a chain with | the last one is the outermost.
 */
#include "cli/dashboard/element.h"

#include <utility>

namespace kel::term {

namespace {

Element make_node(NodeKind kind, Elements children = {}) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->children = std::move(children);
  return node;
}

}  // namespace

Element text(std::string content) {
  Element node = make_node(NodeKind::kText);
  node->text = std::move(content);
  return node;
}

Element hbox(Elements children) { return make_node(NodeKind::kHBox, std::move(children)); }
Element vbox(Elements children) { return make_node(NodeKind::kVBox, std::move(children)); }
Element tail_rows(Elements rows, std::string what) {
  Element node = make_node(NodeKind::kTail, std::move(rows));
  node->text = std::move(what);
  return node;
}
Element head_rows(Elements rows, std::string what) {
  Element node = make_node(NodeKind::kHead, std::move(rows));
  node->text = std::move(what);
  return node;
}
// build is just stored here; the layout calls it while drawing, once the box is known.
Element sized(std::function<Element(int width, int height)> build) {
  Element node = make_node(NodeKind::kSized);
  node->build = std::move(build);
  return node;
}
Element separator() { return make_node(NodeKind::kSeparator); }
Element filler() { return make_node(NodeKind::kFiller); }
Element flex(Element child) { return make_node(NodeKind::kFlex, {std::move(child)}); }
// The two fillers share the spare columns: a child 3 wide in 10 columns gets 3 on its left and 4
// on its right.
Element hcenter(Element child) { return hbox({filler(), std::move(child), filler()}); }
Element bold(Element child) { return make_node(NodeKind::kBold, {std::move(child)}); }

// The constraint has one possible value, so it is not stored. A negative extent becomes 0, which
// hides the child.
Decorator size(Direction direction, Constraint, int value) {
  return [direction, value](Element child) {
    Element node = make_node(NodeKind::kSize, {std::move(child)});
    node->direction = direction;
    node->size = value < 0 ? 0 : value;
    return node;
  };
}

Decorator color(Color c) {
  return [c](Element child) {
    Element node = make_node(NodeKind::kColor, {std::move(child)});
    node->color = c;
    return node;
  };
}

Decorator bgcolor(Color c) {
  return [c](Element child) {
    Element node = make_node(NodeKind::kBgColor, {std::move(child)});
    node->color = c;
    return node;
  };
}

Element operator|(Element element, const Decorator& decorator) { return decorator(std::move(element)); }
// Takes plain functions such as bold and flex; the overload above takes the decorators that carry
// a value.
Element operator|(Element element, Element (*decorator)(Element)) { return decorator(std::move(element)); }

}  // namespace kel::term
