// Builds the agent's test page, a one-page 4 x 6 in PDF 1.7, and writes it as a
// C++ source file holding the bytes (and, if asked, as a plain PDF file).
//
//   testpage-gen <out.cpp> [<out.pdf>]
//
// The page uses the standard Type 1 fonts Helvetica and Helvetica-Bold, which
// every PDF reader has built in, so nothing is embedded. Centring the text
// needs their glyph widths; the tables below are the public AFM metrics of the
// two fonts for the printable ASCII range in WinAnsi encoding. The output has
// no dates or random IDs, so every build produces the same bytes.

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Advance widths in 1/1000 em for codes 32..126.
constexpr std::array<int, 95> helvetica_widths = {
    278,  278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  // ' '..'/'
    556,  556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,  // '0'..'?'
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // '@'..'O'
    667,  778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  // 'P'..'_'
    333,  556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  // '`'..'o'
    556,  556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,       // 'p'..'~'
};

constexpr std::array<int, 95> helvetica_bold_widths = {
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278,  // ' '..'/'
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611,  // '0'..'?'
    975, 722, 722, 722, 722, 667, 611, 778, 722, 278, 556, 722, 611, 833, 722, 778,  // '@'..'O'
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 333, 278, 333, 584, 556,  // 'P'..'_'
    333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611,  // '`'..'o'
    611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584,       // 'p'..'~'
};

enum class Face { Regular, Bold };

constexpr double page_width = 288;
constexpr double page_height = 432;

double text_width(const std::string& text, Face face, double size) {
  const auto& widths = face == Face::Bold ? helvetica_bold_widths : helvetica_widths;
  long units = 0;
  for (unsigned char c : text) {
    if (c < 32 || c > 126) {
      std::cerr << "testpage-gen: no width for character code " << int(c) << "\n";
      std::exit(1);  // NOLINT(concurrency-mt-unsafe): a single-threaded build tool
    }
    units += widths[c - 32];
  }
  return static_cast<double>(units) * size / 1000.0;
}

// Numbers as PDF wants them: no exponent, at most three decimals, no
// trailing zeros.
std::string num(double v) {
  char buf[64];
  (void)std::snprintf(buf, sizeof buf, "%.3f", std::round(v * 1000.0) / 1000.0);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// A filled circle as four Bezier quarter arcs.
std::string dot(double cx, double cy, double r) {
  const double k = r * 0.5522847498;
  std::ostringstream s;
  s << num(cx + r) << ' ' << num(cy) << " m\n"
    << num(cx + r) << ' ' << num(cy + k) << ' ' << num(cx + k) << ' ' << num(cy + r) << ' ' << num(cx) << ' '
    << num(cy + r) << " c\n"
    << num(cx - k) << ' ' << num(cy + r) << ' ' << num(cx - r) << ' ' << num(cy + k) << ' ' << num(cx - r) << ' '
    << num(cy) << " c\n"
    << num(cx - r) << ' ' << num(cy - k) << ' ' << num(cx - k) << ' ' << num(cy - r) << ' ' << num(cx) << ' '
    << num(cy - r) << " c\n"
    << num(cx + k) << ' ' << num(cy - r) << ' ' << num(cx + r) << ' ' << num(cy - k) << ' ' << num(cx + r) << ' '
    << num(cy) << " c\nf\n";
  return s.str();
}

struct Line {
  double baseline;
  Face face;
  double size;
  std::string text;
};

std::string page_content() {
  const std::vector<Line> lines = {
      {342, Face::Bold, 26, "CRATEBLOSSOM"},
      {314, Face::Regular, 16, "Print agent"},
      {246, Face::Bold, 34, "TEST PAGE"},
      {186, Face::Regular, 10, "If this page printed at 4 x 6 in / 102 x 152 mm"},
      {170, Face::Regular, 10, "with the border fully visible, your printer"},
      {154, Face::Regular, 10, "and media size are configured correctly."},
  };

  std::ostringstream s;
  s << "0 G 0 g\n2 w\n12 12 264 408 re S\n";
  constexpr std::array<std::array<double, 2>, 4> dots = {{{24, 24}, {264, 24}, {24, 408}, {264, 408}}};
  for (const auto& d : dots) s << dot(d[0], d[1], 3);
  for (const auto& line : lines) {
    double x = (page_width - text_width(line.text, line.face, line.size)) / 2.0;
    s << "BT /" << (line.face == Face::Bold ? "F2 " : "F1 ") << num(line.size) << " Tf " << num(x) << ' '
      << num(line.baseline) << " Td " << pdf_string(line.text) << " Tj ET\n";
  }
  return s.str();
}

std::string deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
    std::cerr << "testpage-gen: compression failed\n";
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): a single-threaded build tool
  }
  out.resize(size);
  return out;
}

std::string build_pdf() {
  const std::string content = deflate(page_content());

  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(page_width) + " " + num(page_height) +
          "] /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " /Filter /FlateDecode >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
      "<< /Title (Crateblossom print agent test page) /Producer (Crateblossom print agent) >>",
  };

  // The second line's high bytes mark the file as binary for transfer tools.
  std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref_at = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n";
  pdf += "0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char entry[32];
    (void)std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 7 0 R >>\nstartxref\n" +
         std::to_string(xref_at) + "\n%%EOF\n";
  return pdf;
}

std::string as_cpp(const std::string& pdf) {
  std::ostringstream s;
  s << "// Generated by tools/testpage-gen. Do not edit.\n"
    << "#include \"core/jobs/test_page.hpp\"\n\n"
    << "namespace agent_core {\n\nnamespace {\n\n"
    << "constexpr std::uint8_t test_page_bytes[" << pdf.size() << "] = {";
  for (std::size_t i = 0; i < pdf.size(); ++i) {
    if (i % 16 == 0) s << "\n   ";
    s << ' ' << static_cast<unsigned>(static_cast<unsigned char>(pdf[i])) << ',';
  }
  s << "\n};\n\n}  // namespace\n\n"
    << "std::span<const std::uint8_t> test_page_pdf() { return test_page_bytes; }\n\n"
    << "}  // namespace agent_core\n";
  return s.str();
}

bool write_file(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "testpage-gen: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: testpage-gen <out.cpp> [<out.pdf>]\n";
    return 2;
  }
  const std::string pdf = build_pdf();
  if (!write_file(argv[1], as_cpp(pdf))) return 1;
  if (argc == 3 && !write_file(argv[2], pdf)) return 1;
  return 0;
}
