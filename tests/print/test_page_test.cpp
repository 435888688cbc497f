// The built-in test page checked as a document by independent PDF tools
// (qpdf and poppler): structure, size, fonts, text, centring and drawing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/jobs/test_page.hpp"
#include "core/process.hpp"
#include "tests/print/test_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using agent_core::SpawnOptions;
using agent_core::StreamMode;

// Lines run from top to bottom of the page. The text test compares this list for exact equality
// and order, and the content test picks its baselines by index, so rewording or reordering a line
// affects both.
const std::vector<std::string> page_lines = {
    "CRATEBLOSSOM",
    "Print agent",
    "TEST PAGE",
    "If this page printed at 4 x 6 in / 102 x 152 mm",
    "with the border fully visible, your printer",
    "and media size are configured correctly.",
};

// Each test gets its own temporary directory and a freshly written PDF. The byte-level checks read
// `bytes`, while the outside tools open the same content through `pdf`.
class TestPageTest : public testing::Test {
 protected:
  TestPageTest() {
    auto page = agent_core::test_page_pdf();
    bytes.assign(page.begin(), page.end());
    pdf = dir / "test_page.pdf";
    print_test::write_file(pdf, bytes);
  }

  // Runs a tool and returns its stdout; fails the test when it does not exit 0.
  std::string tool(std::vector<std::string> argv) {
    // The result is stdout followed by stderr, so callers can also search for warnings. The checks
    // are EXPECT because gtest's ASSERT macros need a function returning void; a tool that cannot
    // be started yields an empty string and the test carries on.
    SpawnOptions options;
    options.argv = std::move(argv);
    options.stdout_mode = StreamMode::Pipe;
    options.stderr_mode = StreamMode::Pipe;
    auto run = agent_core::run_process(options);
    EXPECT_TRUE(run) << options.argv[0] << ": " << run.error();
    if (!run) return {};
    EXPECT_TRUE(run->status && run->status->success()) << options.argv[0] << ": " << run->io.err;
    return run->io.out + run->io.err;
  }

  test_support::TempDir dir;
  std::string bytes;
  std::filesystem::path pdf;
};

TEST_F(TestPageTest, IsAPdf17WithExactCrossReferenceOffsets) {
  ASSERT_TRUE(bytes.starts_with("%PDF-1.7\n"));
  ASSERT_TRUE(bytes.ends_with("%%EOF\n"));

  // The matches in `m` are iterators into `bytes`, so `bytes` must stay unchanged while they are
  // used.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bytes, m, std::regex("startxref\n([0-9]+)\n%%EOF\n$")));
  const std::size_t xref_at = std::stoul(m[1]);
  ASSERT_EQ(bytes.compare(xref_at, 5, "xref\n"), 0);

  // Skipping the five bytes of "xref\n" puts the stream at the subsection header, which holds the
  // first object number and the entry count.
  std::istringstream xref(bytes.substr(xref_at + 5));
  int first = -1, count = 0;
  xref >> first >> count;
  ASSERT_EQ(first, 0);
  ASSERT_GT(count, 1);
  xref.get();  // the line feed after the subsection header
  // A cross-reference entry is exactly 20 bytes, line end included, so fixed-size reads stay
  // aligned from one entry to the next. Entry 0 is the head of the free list, hence its own
  // expected text.
  std::string entry(20, '\0');
  xref.read(entry.data(), 20);
  EXPECT_EQ(entry, "0000000000 65535 f \n");
  // `count` includes entry 0, so the real objects are 1 to count - 1. Each offset must land
  // exactly on that object's "N 0 obj" line.
  for (int object = 1; object < count; ++object) {
    xref.read(entry.data(), 20);
    ASSERT_TRUE(std::regex_match(entry, std::regex("[0-9]{10} 00000 n \n"))) << entry;
    const std::size_t offset = std::stoul(entry.substr(0, 10));
    const std::string header = std::to_string(object) + " 0 obj\n";
    EXPECT_EQ(bytes.compare(offset, header.size(), header), 0) << "object " << object;
  }
}

TEST_F(TestPageTest, QpdfFindsNoErrors) {
  const std::string out = tool({"qpdf", "--check", pdf.string()});
  EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_NE(out.find("PDF Version: 1.7"), std::string::npos) << out;
}

TEST_F(TestPageTest, OnePageOf4By6InchesWithItsTitle) {
  const std::string out = tool({"pdfinfo", pdf.string()});
  EXPECT_TRUE(std::regex_search(out, std::regex("\nPages: +1\n"))) << out;
  // PDF points are 1/72 inch: 4 x 72 = 288 and 6 x 72 = 432.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nPage size: +288 x 432 pts\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)Title: +Crateblossom print agent test page\n"))) << out;
}

TEST_F(TestPageTest, UsesStandardHelveticaFontsNotEmbedded) {
  const std::string out = tool({"pdffonts", pdf.string()});
  // The spaces required after "Helvetica" keep the bold row from satisfying this pattern. The two
  // "no" columns are embedded and subset.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nHelvetica +Type 1 +WinAnsi +no +no"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nHelvetica-Bold +Type 1 +WinAnsi +no +no"))) << out;
  // Exactly those two fonts: header, rule, two rows.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

TEST_F(TestPageTest, SixLinesOfTextEachCentredOnThePage) {
  // pdftotext measures with poppler's own copy of the standard font metrics,
  // so this also checks the widths the generator centres with.
  const std::string out = tool({"pdftotext", "-bbox-layout", pdf.string(), "-"});
  std::regex line_re(R"re(<line xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">)re");
  std::vector<double> centres;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line_re); it != std::sregex_iterator(); ++it) {
    // Groups 1 and 3 are the left and right edges, so a line from 100 to 188 has its centre at
    // 144, half the 288 pt page width.
    centres.push_back((std::stod((*it)[1]) + std::stod((*it)[3])) / 2.0);
  }
  ASSERT_EQ(centres.size(), page_lines.size()) << out;
  for (std::size_t i = 0; i < centres.size(); ++i) {
    EXPECT_NEAR(centres[i], 144.0, 0.01) << page_lines[i];
  }

  const std::string text = tool({"pdftotext", "-raw", pdf.string(), "-"});
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // pdftotext ends a page with a form feed, which getline delivers as a line of its own.
    if (!line.empty() && line != "\f") found.push_back(line);
  }
  EXPECT_EQ(found, page_lines);
}

TEST_F(TestPageTest, ContentHasTheBorderDotsAndBaselines) {
  const std::string content = tool({"qpdf", "--show-object=4", "--filtered-stream-data", pdf.string()});
  // The rectangle spans x 12 to 276 and y 12 to 420. A 2 pt stroke is centred on that path, so the
  // left edge covers x 11 to 13.
  EXPECT_NE(content.find("2 w\n12 12 264 408 re S\n"), std::string::npos) << content;
  struct Line {
    const char* font;
    const char* size;
    const char* baseline;
    // A reference is enough here because it binds to elements of `page_lines`, which outlives the
    // test.
    const std::string& text;
  };
  const std::vector<Line> expected = {
      {"F2", "26", "342", page_lines[0]}, {"F1", "16", "314", page_lines[1]}, {"F2", "34", "246", page_lines[2]},
      {"F1", "10", "186", page_lines[3]}, {"F1", "10", "170", page_lines[4]}, {"F1", "10", "154", page_lines[5]},
  };
  for (const auto& l : expected) {
    // The x position is left open, as centring is tested separately. Regex specials in the text
    // are escaped first: "correctly." becomes "correctly\." so that the dot matches only a dot.
    const std::string pattern = std::string("BT /") + l.font + " " + l.size + " Tf [0-9.]+ " + l.baseline + " Td \\(" +
                                std::regex_replace(l.text, std::regex(R"([.()/\\])"), R"(\$&)") + "\\) Tj ET";
    EXPECT_TRUE(std::regex_search(content, std::regex(pattern))) << pattern;
  }
  // Four dots, each a closed path of four curves that is filled.
  std::regex dot_re("m\n(?:[^\n]+ c\n){4}f\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(content.begin(), content.end(), dot_re), std::sregex_iterator()), 4);
  // F1 and F2 map to the regular and bold face.
  const std::string f1 = tool({"qpdf", "--show-object=5", pdf.string()});
  // The space after the name rules out a match on "/Helvetica-Bold".
  EXPECT_NE(f1.find("/BaseFont /Helvetica "), std::string::npos) << f1;
  const std::string f2 = tool({"qpdf", "--show-object=6", pdf.string()});
  EXPECT_NE(f2.find("/BaseFont /Helvetica-Bold "), std::string::npos) << f2;
}

TEST_F(TestPageTest, RendersBorderAndDotsWhereTheyBelong) {
  // At 72 dpi one pixel is one point; image rows count from the top.
  tool({"pdftoppm", "-r", "72", "-gray", pdf.string(), (dir / "page").string()});
  const std::string pgm = print_test::read_file(dir / "page-1.pgm");
  std::smatch m;
  // The last \s takes exactly one whitespace byte, so the match length is the offset of the first
  // pixel. A greedy \s+ could swallow pixels whose values happen to be whitespace codes.
  ASSERT_TRUE(std::regex_search(pgm, m, std::regex("^P5\\s+([0-9]+)\\s+([0-9]+)\\s+255\\s")));
  const int width = std::stoi(m[1]);
  const int height = std::stoi(m[2]);
  ASSERT_EQ(width, 288);
  ASSERT_EQ(height, 432);
  const std::size_t data = static_cast<std::size_t>(m.length(0));
  auto shade = [&](double x, double y) {  // page coordinates, origin lower left
    const int col = static_cast<int>(std::floor(x));
    // Flips the y axis: with height 432, y = 420 falls in row 11 and y = 12 in row 419.
    const int row = height - 1 - static_cast<int>(std::floor(y));
    // Where char is signed, a white pixel of 255 would read as -1 and pass for dark without this
    // cast.
    return static_cast<unsigned char>(pgm[data + static_cast<std::size_t>(row * width + col)]);
  };
  struct Probe {
    const char* what;
    double x, y;
    bool dark;
  };
  // Border probes sit on the stroke's centre line, away from antialiased edges. The probe at (30,
  // 30) is about 8.5 pt from the one at (24, 24), so a dot drawn too large would fail.
  const std::vector<Probe> probes = {
      {"left border", 12, 200, true},      {"right border", 276, 200, true},   {"bottom border", 144, 12, true},
      {"top border", 144, 420, true},      {"outside margin", 5, 200, false},  {"inside the border", 20, 200, false},
      {"dot lower left", 24, 24, true},    {"dot lower right", 264, 24, true}, {"dot upper left", 24, 408, true},
      {"dot upper right", 264, 408, true}, {"beside a dot", 30, 30, false},    {"page corner", 1, 1, false},
  };
  for (const auto& p : probes) {
    // Grey runs from 0 for black to 255 for white, and 128 splits it in half. The int conversion
    // prints the shade as a number, not a character.
    EXPECT_EQ(shade(p.x, p.y) < 128, p.dark) << p.what << " shade " << int(shade(p.x, p.y));
  }
}

}  // namespace
