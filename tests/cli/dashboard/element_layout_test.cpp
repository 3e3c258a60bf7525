// Laying elements out on the off-screen cell grid.
#include <gtest/gtest.h>

#include "cli/dashboard/element_layout.h"
#include "cli/dashboard/text_glyphs.h"

namespace {

using namespace kel::term;

// Renders small element trees onto an off-screen cell grid with render_to_grid and compares rows
// or single cells, so no terminal is needed. The expected strings spell out the blanks as well as
// the glyphs, which fixes both where a child lands and how spare or missing room is shared. The
// grid's at() takes the column first, then the row.
TEST(ElementLayout, HboxSharesSpareRoomAmongFlexChildrenLaterOnesTakingTheRemainder) {
  const CellGrid grid = render_to_grid(hbox({text("a"), filler(), text("b"), filler(), text("c")}), 10, 1);
  // 7 spare columns: 3 to the first filler, 4 to the second.
  EXPECT_EQ(grid.row_text(0), "a   b    c");
}

TEST(ElementLayout, FixedWidthCutsOrPadsAndGivesUpNoRoom) {
  const CellGrid grid = render_to_grid(
      hbox({text("abcdef") | size(WIDTH, EQUAL, 3), text("|"), text("x") | size(WIDTH, EQUAL, 4), text("|")}), 12, 1);
  // The children use 3 + 1 + 4 + 1 = 9 of the 12 columns; the last 3 stay blank because neither
  // fixed box grows.
  EXPECT_EQ(grid.row_text(0), "abc|x   |   ");
}

TEST(ElementLayout, HcenterPutsTheOddLeftoverColumnOnTheRight) {
  EXPECT_EQ(render_to_grid(hcenter(text("07")), 3, 1).row_text(0), "07 ");
  EXPECT_EQ(render_to_grid(hcenter(text("ab")), 6, 1).row_text(0), "  ab  ");
}

TEST(ElementLayout, VboxStretchesChildrenAcrossAndFlexTakesTheSpareRows) {
  // Five one-row children in 7 rows leave 2 spare, so "mid" becomes 3 rows high.
  const CellGrid grid = render_to_grid(vbox({text("top"), separator(), text("mid") | flex, separator(), text("end")}), 5, 7);
  EXPECT_EQ(grid.text(), "top  \n─────\nmid  \n     \n     \n─────\nend  \n");
}

TEST(ElementLayout, SeparatorInsideAnHboxOfSeveralRowsIsAColumn) {
  const CellGrid grid = render_to_grid(hbox({vbox({text("a"), text("b")}), separator(), text("c")}), 3, 2);
  EXPECT_EQ(grid.text(), "a│c\nb│ \n");
}

TEST(ElementLayout, TooNarrowBoxTakesRoomFromFlexFirstThenCutsTheEnd) {
  // The texts want 9 columns but have 7, so the flex child alone loses 2 and keeps "x".
  EXPECT_EQ(render_to_grid(hbox({text("abc"), text("xyz") | flex, text("123")}), 7, 1).row_text(0), "abcx123");
  EXPECT_EQ(render_to_grid(hbox({text("abc"), text("def")}), 4, 1).row_text(0), "abcd");
}

TEST(ElementLayout, ColoursAndBoldCoverTheBoxAndInnerDecoratorsWin) {
  const Element line =
      hbox({text("T") | bold | color(Color::White), filler(), text("s") | color(Color::GrayLight)}) | bgcolor(Color::Blue);
  const CellGrid grid = render_to_grid(vbox({line, text("x")}), 4, 2);
  EXPECT_EQ(grid.at(0, 0), (Cell{"T", Color::White, Color::Blue, true}));
  EXPECT_EQ(grid.at(1, 0), (Cell{" ", Color::Default, Color::Blue, false}));
  EXPECT_EQ(grid.at(3, 0), (Cell{"s", Color::GrayLight, Color::Blue, false}));
  // The second row lies outside the decorated hbox, so its colours stay at the default.
  EXPECT_EQ(grid.at(0, 1), (Cell{"x", Color::Default, Color::Default, false}));
}

TEST(ElementLayout, WideGlyphsTakeTwoColumnsAndBlockGlyphsOne) {
  const CellGrid grid = render_to_grid(hbox({text("█▁·"), text("漢x"), text("●")}), 8, 1);
  EXPECT_EQ(grid.at(0, 0).glyph, "█");
  EXPECT_EQ(grid.at(2, 0).glyph, "·");
  EXPECT_EQ(grid.at(3, 0).glyph, "漢");
  // The second column of a wide glyph holds an empty string, which puts the following "x" in
  // column 5.
  EXPECT_EQ(grid.at(4, 0).glyph, "");
  EXPECT_EQ(grid.at(5, 0).glyph, "x");
  EXPECT_EQ(grid.at(6, 0).glyph, "●");
  // A wide glyph that would straddle the box's end is left out.
  EXPECT_EQ(render_to_grid(text("a漢"), 2, 1).row_text(0), "a ");
}

TEST(ElementLayout, ControlBytesAndBrokenUtf8AreDrawnAsQuestionMarks) {
  // ESC, BEL, 0xff and the lone lead byte 0xc3 each become one question mark, while the printable
  // "[2J" stays.
  EXPECT_EQ(render_to_grid(text("a\x1b[2Jb\x07\xff\xc3"), 10, 1).row_text(0), "a?[2Jb??? ");
  EXPECT_EQ(text_width("e\xcc\x81x"), 2);  // a combining accent takes no column
}

TEST(ElementLayout, EmptyOrZeroSizedGridsDrawNothing) {
  EXPECT_EQ(render_to_grid(text("abc"), 0, 0).text(), "");
  EXPECT_EQ(render_to_grid(vbox({}), 2, 1).row_text(0), "  ");
}

}  // namespace
