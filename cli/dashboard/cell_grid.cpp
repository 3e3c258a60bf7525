/*
 * Stores a frame's cells row by row in one array and joins their glyphs back into text.
 */
#include "cli/dashboard/cell_grid.h"

namespace kel::term {

// cells_ is sized from the clamped members, so it must stay declared after them.
CellGrid::CellGrid(int width, int height)
    : width_(width < 0 ? 0 : width),
      height_(height < 0 ? 0 : height),
      cells_(static_cast<size_t>(width_) * static_cast<size_t>(height_)) {}

std::string CellGrid::row_text(int y) const {
  std::string row;
  if (y < 0 || y >= height_) return row;
  for (int x = 0; x < width_; ++x) row += at(x, y).glyph;
  return row;
}

std::string CellGrid::text() const {
  std::string all;
  for (int y = 0; y < height_; ++y) all += row_text(y) + "\n";
  return all;
}

}  // namespace kel::term
