/*
 * Lays out an element tree and draws it into a cell grid in two passes. The first goes from the
 * leaves up and stores in each node how much room it needs. The second goes from the root down,
 * splits each box among the children by those figures and writes the cells. The stored
 * requirements must be there before a node is drawn, so an element built during drawing gets its
 * own first pass on the spot.
 */
#include "cli/dashboard/element_layout.h"

#include <algorithm>

#include "cli/dashboard/text_glyphs.h"

namespace kel::term {

namespace {

// Inclusive cell ranges; empty when x1 < x0 or y1 < y0.
struct Box {
  int x0 = 0;
  int y0 = 0;
  int x1 = -1;
  int y1 = -1;
};

// Children come first because a parent's figures are derived from theirs. Null children are
// skipped here and in drawing.
void compute_requirement(Node& node) {
  for (const Element& child : node.children)
    if (child) compute_requirement(*child);
  Requirement r;
  const auto child_requirement = [&]() {
    return !node.children.empty() && node.children[0] ? node.children[0]->requirement : Requirement{};
  };
  switch (node.kind) {
    case NodeKind::kText:
      r.min_x = text_width(node.text);
      r.min_y = 1;
      break;
    case NodeKind::kSeparator:
      r.min_x = 1;
      r.min_y = 1;
      break;
    case NodeKind::kFiller:
      // The minimum stays 0, so a filler vanishes when there is no spare room.
      r.grow_x = r.grow_y = r.shrink_x = r.shrink_y = 1;
      break;
    // Widths add up and the tallest child sets the height. The children's grow and shrink are not
    // passed on, so a nested box keeps its minimum along its parent's axis unless flex wraps it.
    case NodeKind::kHBox:
      for (const Element& child : node.children) {
        if (!child) continue;
        r.min_x += child->requirement.min_x;
        r.min_y = std::max(r.min_y, child->requirement.min_y);
      }
      break;
    case NodeKind::kVBox:
      for (const Element& child : node.children) {
        if (!child) continue;
        r.min_y += child->requirement.min_y;
        r.min_x = std::max(r.min_x, child->requirement.min_x);
      }
      break;
    case NodeKind::kSized:
      // The content does not exist yet, so one cell stands in for its minimum.
      r.min_x = r.min_y = 1;
      r.grow_x = r.grow_y = r.shrink_x = r.shrink_y = 1;
      break;
    case NodeKind::kTail:
    case NodeKind::kHead:
      for (const Element& child : node.children)
        if (child) r.min_x = std::max(r.min_x, child->requirement.min_x);
      r.min_y = 1;
      // shrink_y stays 0 because the minimum is already a single row, which must remain for the
      // note on left-out rows.
      r.grow_x = r.grow_y = r.shrink_x = 1;
      break;
    case NodeKind::kFlex:
      r = child_requirement();
      r.grow_x = r.grow_y = r.shrink_x = r.shrink_y = 1;
      break;
    case NodeKind::kSize:
      r = child_requirement();
      if (node.direction == WIDTH) {
        r.min_x = node.size;
        // Fixed along the chosen axis alone; along the other one the child's own figures still
        // hold.
        r.grow_x = r.shrink_x = 0;
      } else {
        r.min_y = node.size;
        r.grow_y = r.shrink_y = 0;
      }
      break;
    case NodeKind::kBold:
    case NodeKind::kColor:
    case NodeKind::kBgColor:
      r = child_requirement();
      break;
  }
  node.requirement = r;
}

struct Share {
  int min = 0;
  int grow = 0;
  int shrink = 0;
};

// The extent of each share of target room.
std::vector<int> distribute(const std::vector<Share>& shares, int target) {
  std::vector<int> sizes(shares.size(), 0);
  long long extra = target;
  for (const Share& s : shares) extra -= s.min;
  if (extra >= 0) {
    // Each grower takes its part of what is still left, so rounding loses no cell: 10 spare cells
    // among three equal growers become 3, 3 and 4. If nothing grows, the room stays unused.
    long long grow_sum = 0;
    for (const Share& s : shares) grow_sum += s.grow;
    for (size_t i = 0; i < shares.size(); ++i) {
      long long added = 0;
      if (grow_sum > 0 && shares[i].grow > 0) {
        added = extra * shares[i].grow / grow_sum;
        extra -= added;
        grow_sum -= shares[i].grow;
      }
      sizes[i] = shares[i].min + static_cast<int>(added);
    }
    return sizes;
  }
  // Too little room: the shortage is shared by shrink times minimum, so larger elements give up
  // more. Minimums 10 and 20 in 25 cells are 5 short and become 8 and 17. What cannot shrink keeps
  // its size, and the total may then exceed the target.
  long long shrink_sum = 0;
  for (const Share& s : shares) shrink_sum += static_cast<long long>(s.shrink) * s.min;
  long long deficit = -extra;
  for (size_t i = 0; i < shares.size(); ++i) {
    sizes[i] = shares[i].min;
    if (shares[i].shrink == 0 || shrink_sum == 0 || deficit == 0) continue;
    const long long weight = static_cast<long long>(shares[i].shrink) * shares[i].min;
    // Rounded up, then limited to the element's own size and to the shortage still open.
    long long taken = std::min<long long>(shares[i].min, (deficit * weight + shrink_sum - 1) / shrink_sum);
    taken = std::min(taken, deficit);
    sizes[i] -= static_cast<int>(taken);
    deficit -= taken;
    shrink_sum -= weight;
  }
  return sizes;
}

Box clip(Box b, const Box& to) {
  b.x0 = std::max(b.x0, to.x0);
  b.y0 = std::max(b.y0, to.y0);
  b.x1 = std::min(b.x1, to.x1);
  b.y1 = std::min(b.y1, to.y1);
  return b;
}

bool empty(const Box& b) { return b.x1 < b.x0 || b.y1 < b.y0; }

void draw(const Node& node, Box box, CellGrid& grid);
void draw_text(const std::string& content, const Box& box, CellGrid& grid);

void draw_box(const Node& node, const Box& box, CellGrid& grid, bool horizontal) {
  std::vector<Share> shares;
  for (const Element& child : node.children) {
    if (!child) {
      // An empty share keeps sizes and children at the same indices.
      shares.push_back({});
      continue;
    }
    const Requirement& r = child->requirement;
    shares.push_back(horizontal ? Share{r.min_x, r.grow_x, r.shrink_x} : Share{r.min_y, r.grow_y, r.shrink_y});
  }
  const int room = horizontal ? box.x1 - box.x0 + 1 : box.y1 - box.y0 + 1;
  const std::vector<int> sizes = distribute(shares, std::max(room, 0));
  int position = horizontal ? box.x0 : box.y0;
  for (size_t i = 0; i < node.children.size(); ++i) {
    Box child_box = box;
    if (horizontal) {
      child_box.x0 = position;
      child_box.x1 = position + sizes[i] - 1;
    } else {
      child_box.y0 = position;
      child_box.y1 = position + sizes[i] - 1;
    }
    // Advances by the full size, not the clipped one, so children past the end of the box get an
    // empty box and are not drawn.
    position += sizes[i];
    if (node.children[i]) draw(*node.children[i], clip(child_box, box), grid);
  }
}

void paint(const Box& box, CellGrid& grid, const std::function<void(Cell&)>& change) {
  for (int y = box.y0; y <= box.y1; ++y)
    for (int x = box.x0; x <= box.x1; ++x)
      if (grid.contains(x, y)) change(grid.at(x, y));
}

void draw_text(const std::string& content, const Box& box, CellGrid& grid) {
  int x = box.x0;
  for (const Glyph& g : split_glyphs(content)) {
    // A wide glyph is not split: in columns 0 to 4, one that is two wide and starts at column 4 is
    // dropped, and the text ends there.
    if (x + g.width - 1 > box.x1) break;
    if (grid.contains(x, box.y0)) grid.at(x, box.y0).glyph = g.bytes;
    // The covered columns are emptied so that row_text does not add a blank after a wide glyph.
    for (int k = 1; k < g.width; ++k)
      if (grid.contains(x + k, box.y0)) grid.at(x + k, box.y0).glyph.clear();
    x += g.width;
  }
}

void draw_tail(const Node& node, const Box& box, CellGrid& grid) {
  const int rows = box.y1 - box.y0 + 1;
  const int count = static_cast<int>(node.children.size());
  int first = 0;
  int y = box.y0;
  if (count > rows) {
    // One row goes to the note. With 12 children in 5 rows, first is 8: the note counts 8 and
    // children 8 to 11 follow. In a single row the note stands alone.
    first = count - (rows - 1);
    draw_text(" ↑ " + std::to_string(first) + " " + node.text + " above", Box{box.x0, y, box.x1, y}, grid);
    ++y;
  }
  for (int i = first; i < count && y <= box.y1; ++i, ++y)
    if (node.children[size_t(i)]) draw(*node.children[size_t(i)], Box{box.x0, y, box.x1, y}, grid);
}

void draw_head(const Node& node, const Box& box, CellGrid& grid) {
  const int rows = box.y1 - box.y0 + 1;
  const int count = static_cast<int>(node.children.size());
  // The mirror case: 12 children in 5 rows show the first 4 and a note for the other 8.
  const int shown = count > rows ? rows - 1 : count;
  int y = box.y0;
  for (int i = 0; i < shown; ++i, ++y)
    if (node.children[size_t(i)]) draw(*node.children[size_t(i)], Box{box.x0, y, box.x1, y}, grid);
  if (shown < count)
    draw_text(" ↓ " + std::to_string(count - shown) + " more " + node.text + " below", Box{box.x0, y, box.x1, y}, grid);
}

void draw(const Node& node, Box box, CellGrid& grid) {
  if (empty(box)) return;
  switch (node.kind) {
    case NodeKind::kText:
      draw_text(node.text, box, grid);
      break;
    case NodeKind::kTail:
      draw_tail(node, box, grid);
      break;
    case NodeKind::kHead:
      draw_head(node, box, grid);
      break;
    case NodeKind::kSized:
      if (node.build) {
        // The first pass could not reach this subtree, so it is measured here before it is drawn.
        const Element built = node.build(box.x1 - box.x0 + 1, box.y1 - box.y0 + 1);
        if (built) {
          compute_requirement(*built);
          draw(*built, box, grid);
        }
      }
      break;
    case NodeKind::kSeparator: {
      // A box of a single cell counts as horizontal.
      const bool column = box.x0 == box.x1 && box.y1 > box.y0;
      paint(box, grid, [column](Cell& c) { c.glyph = column ? "│" : "─"; });
      break;
    }
    case NodeKind::kFiller:
      break;
    case NodeKind::kHBox:
      draw_box(node, box, grid, true);
      break;
    case NodeKind::kVBox:
      draw_box(node, box, grid, false);
      break;
    case NodeKind::kSize:
      // The parent may hand over a larger box, as a vbox gives its full width, so the extent is
      // enforced again here.
      if (node.direction == WIDTH)
        box.x1 = std::min(box.x1, box.x0 + node.size - 1);
      else
        box.y1 = std::min(box.y1, box.y0 + node.size - 1);
      if (!node.children.empty() && node.children[0]) draw(*node.children[0], box, grid);
      break;
    case NodeKind::kBold:
    case NodeKind::kColor:
    case NodeKind::kBgColor:
    case NodeKind::kFlex:
      // The whole box is painted before the child is drawn, so an inner colour replaces an outer
      // one. Text changes just the glyph and keeps these attributes.
      if (node.kind == NodeKind::kBold) paint(box, grid, [](Cell& c) { c.bold = true; });
      if (node.kind == NodeKind::kColor) paint(box, grid, [&node](Cell& c) { c.fg = node.color; });
      if (node.kind == NodeKind::kBgColor) paint(box, grid, [&node](Cell& c) { c.bg = node.color; });
      if (!node.children.empty() && node.children[0]) draw(*node.children[0], box, grid);
      break;
  }
}

}  // namespace

// A null element leaves the grid as it was. A grid without columns or rows gives an empty box, at
// which draw returns.
void render_element(const Element& element, CellGrid& grid) {
  if (!element) return;
  compute_requirement(*element);
  draw(*element, Box{0, 0, grid.width() - 1, grid.height() - 1}, grid);
}

CellGrid render_to_grid(const Element& element, int width, int height) {
  CellGrid grid(width, height);
  render_element(element, grid);
  return grid;
}

}  // namespace kel::term
