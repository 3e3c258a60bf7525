#pragma once
// What a frame is made of: a tree of elements (text, boxes, separators, fillers) and decorators
// (flex, hcenter, fixed size, bold, colours), laid out into a cell grid by render_element.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/dashboard/terminal_color.h"

namespace kel::term {

enum class NodeKind {
  kText, kHBox, kVBox, kTail, kHead, kSized, kSeparator, kFiller, kFlex, kSize, kBold, kColor, kBgColor
};
enum Direction { WIDTH, HEIGHT };
enum Constraint { EQUAL };

// How much room an element asks for, and whether it takes or gives up room along each axis.
struct Requirement {
  int min_x = 0;
  int min_y = 0;
  int grow_x = 0;
  int grow_y = 0;
  int shrink_x = 0;
  int shrink_y = 0;
};

struct Node {
  NodeKind kind = NodeKind::kText;
  std::string text;                        // kText; kTail, kHead: what the rows left out are called
  std::function<std::shared_ptr<Node>(int width, int height)> build;  // kSized
  std::vector<std::shared_ptr<Node>> children;
  Direction direction = WIDTH;             // kSize
  int size = 0;                            // kSize: the exact extent
  Color color = Color::Default;            // kColor, kBgColor
  Requirement requirement;                 // filled by the layout
};

using Element = std::shared_ptr<Node>;
using Elements = std::vector<Element>;
using Decorator = std::function<Element(Element)>;

// One line of text, drawn from the left of its box and cut at its right end.
Element text(std::string content);
// Children side by side; each gets the box's full height.
Element hbox(Elements children);
// Children one below the other; each gets the box's full width.
Element vbox(Elements children);
// One-row children one below the other, anchored at the bottom: when the box is too low for all
// of them, the last ones fill it under a first row that says how many were left out
// (" ↑ <count> <what> above"). It takes spare height and gives it up down to one row.
Element tail_rows(Elements rows, std::string what);
// The same anchored at the top: the first ones over a last row " ↓ <count> more <what> below".
Element head_rows(Elements rows, std::string what);
// The element that build makes for the room the layout gives it (columns, rows); it takes spare
// room along both axes and gives it up down to one cell.
Element sized(std::function<Element(int width, int height)> build);
// A line across its box: "─" when the box is one row high, "│" when it is one column wide.
Element separator();
// Empty room that takes what is left over.
Element filler();

// The element takes spare room (and gives it up first) along both axes.
Element flex(Element child);
// The element centred horizontally in its box.
Element hcenter(Element child);
// The element exactly value columns wide (WIDTH) or rows high (HEIGHT).
Decorator size(Direction direction, Constraint constraint, int value);
Element bold(Element child);
// Foreground and background colour of every cell in the element's box.
Decorator color(Color c);
Decorator bgcolor(Color c);

Element operator|(Element element, const Decorator& decorator);
Element operator|(Element element, Element (*decorator)(Element));

}  // namespace kel::term
