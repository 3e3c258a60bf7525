#pragma once
#include "cli/dashboard/cell_grid.h"
#include "cli/dashboard/element.h"

namespace kel::term {

// Lays the element out over the whole grid and draws it there. Boxes share their room by what
// their children ask for: spare room goes to flex children (leftovers to the later ones), and a
// box too small first takes room from flex children, then cuts what does not fit.
void render_element(const Element& element, CellGrid& grid);

// A fresh width x height grid with the element drawn on it.
CellGrid render_to_grid(const Element& element, int width, int height);

}  // namespace kel::term
