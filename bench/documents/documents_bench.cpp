// The default parser against the usual tools on the same files in the same run, medians of 5:
// a 200-page text PDF against `pdftotext file out.txt`, and a 5 MB DOCX against python-docx
// joining its paragraphs (timed inside Python, so its start-up is not counted). The files are
// made by tests/data/documents/make_documents.py --bench in a temporary directory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/median.hpp"
#include "core/default_parser/default_parser.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int kRuns = 5;

double median_ms(const std::function<void()>& fn) {
  return ovrin::bench::median_ms(fn, kRuns, false);
}

std::string shell_quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

// The median that a Python snippet prints on its last line, in milliseconds.
double python_median_ms(const std::string& script) {
  std::string cmd = "python3 -c " + shell_quoted(script);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[256];
  double ms = -1;
  while (std::fgets(buf, sizeof buf, f) != nullptr) ms = std::atof(buf);
  ::pclose(f);
  return ms;
}

void line(const char* what, double ours, double ref, double limit) {
  std::printf("%-28s ours %9.1f ms  reference %9.1f ms  ratio %5.2f (at most %.2f)\n", what,
              ours, ref, ours / ref, limit);
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path source = argc > 1 ? stdfs::path(argv[1])
                                      : stdfs::path(OVRIN_SOURCE_DIR) / "tests/data/documents";
  const stdfs::path dir = stdfs::temp_directory_path() / "ovrin-documents-bench";
  stdfs::create_directories(dir);
  const std::string make = "python3 " + shell_quoted(source / "make_documents.py") + " " + shell_quoted(dir) +
                           " --bench";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the documents\n");
    return 1;
  }
  auto registry = ovrin::code::default_registry();
  const stdfs::path pdf = dir / "bench.pdf";
  const stdfs::path docx = dir / "bench.docx";
  const std::string out = (dir / "out.txt").string();

  size_t pdf_chars = 0;
  double ours_pdf = median_ms([&] {
    auto doc = registry->parse(pdf);
    pdf_chars = doc ? doc->to_text().size() : 0;
  });
  const std::string pdftotext = "pdftotext " + shell_quoted(pdf) + " " + shell_quoted(out);
  double ref_pdf = median_ms([&] { (void)std::system(pdftotext.c_str()); });
  line("200-page PDF", ours_pdf, ref_pdf, 1.5);

  size_t docx_chars = 0;
  double ours_docx = median_ms([&] {
    auto doc = registry->parse(docx);
    docx_chars = doc ? doc->to_text().size() : 0;
  });
  const std::string script =
      "import time, docx\n"
      "ms = []\n"
      "for _ in range(5):\n"
      "    t = time.perf_counter()\n"
      "    d = docx.Document(\"" + docx.string() + "\")\n"
      "    s = \"\\n\".join(p.text for p in d.paragraphs)\n"
      "    ms.append((time.perf_counter() - t) * 1000)\n"
      "print(sorted(ms)[2])\n";
  double ref_docx = python_median_ms(script);
  line("5 MB DOCX", ours_docx, ref_docx, 0.25);
  std::printf("text: PDF %zu bytes, DOCX %zu bytes (DOCX file %ju bytes)\n", pdf_chars, docx_chars,
              static_cast<uintmax_t>(stdfs::file_size(docx)));
  stdfs::remove_all(dir);
  return 0;
}
