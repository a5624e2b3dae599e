// The default parser against the usual tools on the same files in the same run, medians of 5:
// a 200-page text PDF against `pdftotext file out.txt`, and a 5 MB DOCX against python-docx
// joining its paragraphs (timed inside a Python process started once, so its start-up is not
// counted). Each round times ours and the reference back to back, so a busy machine slows both
// alike. The files are made by tests/data/documents/make_documents.py --bench in a temporary
// directory.
//
// Usage: documents_bench [source tree]
// (needs python3 with reportlab and python-docx, and pdftotext)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/default_parser/default_parser.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const std::string& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs a program to its end, its output discarded; false when it could not run or failed.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv = argv_of(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The python-docx reference, kept running between rounds: one line in, one run, one line out.
class DocxReference {
 public:
  DocxReference(const stdfs::path& script, const stdfs::path& docx) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    std::vector<std::string> args = {"python3", script.string(), docx.string()};
    std::vector<char*> argv = argv_of(args);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(to_child[1]);
      ::close(from_child[0]);
      return;
    }
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  ~DocxReference() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  DocxReference(const DocxReference&) = delete;
  DocxReference& operator=(const DocxReference&) = delete;

  // The milliseconds of one run as Python measured them; negative when the reference failed.
  double once(size_t& chars) {
    if (in_ == nullptr || out_ == nullptr) return -1;
    std::fputs("run\n", in_);
    std::fflush(in_);
    double ms = -1;
    if (std::fscanf(out_, "%lf %zu", &ms, &chars) != 2) return -1;
    return ms;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

void line(const char* what, double ours, double ref, double limit) {
  std::printf("%-14s ours %8.1f ms  reference %8.1f ms  ratio %5.2f (at most %.2f)\n", what, ours,
              ref, ours / ref, limit);
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path source = argc > 1 ? stdfs::path(argv[1]) : stdfs::path(OVRIN_SOURCE_DIR);
  const stdfs::path maker = source / "tests/data/documents/make_documents.py";
  const stdfs::path dir = stdfs::temp_directory_path() / "ovrin-documents-bench";
  stdfs::create_directories(dir);
  if (!run({"python3", maker.string(), dir.string(), "--bench"})) {
    std::fprintf(stderr, "could not make the documents with %s\n", maker.c_str());
    return 1;
  }
  auto registry = ovrin::code::default_registry();
  const stdfs::path pdf = dir / "bench.pdf";
  const stdfs::path docx = dir / "bench.docx";
  const std::vector<std::string> pdftotext = {"pdftotext", pdf.string(),
                                              (dir / "out.txt").string()};

  size_t pdf_chars = 0;
  auto ours_pdf = [&] {
    auto doc = registry->parse(pdf);
    pdf_chars = doc ? doc->to_text().size() : 0;
  };
  if (!run(pdftotext)) {
    std::fprintf(stderr, "pdftotext failed\n");
    return 1;
  }
  ours_pdf();
  std::vector<double> ours, ref;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    ours_pdf();
    ours.push_back(ms_since(t0));
    t0 = Clock::now();
    run(pdftotext);
    ref.push_back(ms_since(t0));
  }
  line("200-page PDF", median(ours), median(ref), 1.5);

  DocxReference python(source / "bench/documents/docx_reference.py", docx);
  size_t docx_chars = 0, python_chars = 0;
  auto ours_docx = [&] {
    auto doc = registry->parse(docx);
    docx_chars = doc ? doc->to_text().size() : 0;
  };
  if (python.once(python_chars) < 0) {
    std::fprintf(stderr, "the python-docx reference failed\n");
    return 1;
  }
  ours_docx();
  ours.clear();
  ref.clear();
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    ours_docx();
    ours.push_back(ms_since(t0));
    ref.push_back(python.once(python_chars));
  }
  line("5 MB DOCX", median(ours), median(ref), 0.25);
  std::printf("text: PDF %zu bytes; DOCX %zu bytes, python-docx %zu characters (file %ju bytes)\n",
              pdf_chars, docx_chars, python_chars, static_cast<uintmax_t>(stdfs::file_size(docx)));
  stdfs::remove_all(dir);
  return 0;
}
