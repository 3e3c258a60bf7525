#pragma once
// An off-screen frame: one cell per terminal column and row, with its glyph and attributes.
#include <string>
#include <vector>

#include "cli/dashboard/terminal_color.h"

namespace kel::term {

struct Cell {
  std::string glyph = " ";  // UTF-8; empty in the column a wide glyph to the left covers
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;

  bool operator==(const Cell&) const = default;
};

class CellGrid {
 public:
  CellGrid() = default;
  // A grid of width x height blank cells (negative sizes count as 0).
  CellGrid(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // The cell at column x, row y; the caller keeps them inside the grid.
  Cell& at(int x, int y) { return cells_[static_cast<size_t>(y) * width_ + x]; }
  const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y) * width_ + x]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  // The glyphs of row y joined; the empty text outside the grid.
  std::string row_text(int y) const;
  // Every row's text, each followed by a line feed.
  std::string text() const;

  bool operator==(const CellGrid&) const = default;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace kel::term
