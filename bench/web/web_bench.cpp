// The web tools' costs against references measured in the same run, medians of 5:
//   (a) Markdown and text rendering of a generated 4 MB page against gumbo's parse of the same
//       bytes (each should stay within 2.0x: the rendering is one walk of the tree);
//   (b) web_fetch with format "html" of a 5 MB loopback page against `curl -s -o /dev/null`
//       of the same URL (within 1.5x).
#include <gumbo.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/tools/builtin/web_fetch.hpp"
#include "platform/html/render.hpp"
#include "platform/http/test_server.hpp"
#include "platform/runtime/spawn.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

double median_ms(const std::function<void()>& fn) {
  fn();
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void report(const char* what, double ours, const char* ref, double theirs, double bound) {
  double ratio = ours / theirs;
  std::printf("%-34s %9.2f ms   %-8s %9.2f ms   ratio %.2f (at most %.1f)  %s\n", what, ours, ref,
              theirs, ratio, bound, ratio <= bound ? "ok" : "SLOW");
}

// Articles with headings, paragraphs with inline markup, lists, a table and a code block.
std::string generated_page(std::size_t size) {
  std::string page = "<!DOCTYPE html><html><head><title>Bench</title><style>p{}</style></head><body>";
  for (int n = 0; page.size() < size; ++n) {
    page += "<article><h2>Section " + std::to_string(n) + "</h2><p>Lorem ipsum dolor sit amet, "
            "<a href=\"https://example.test/" + std::to_string(n) + "\">consectetur</a> "
            "adipiscing elit, <em>sed do</em> eiusmod <strong>tempor</strong> incididunt ut "
            "labore et dolore magna aliqua. Ut enim ad minim veniam, quis <code>nostrud()</code> "
            "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.</p><ul>"
            "<li>first item</li><li>second <b>item</b><ul><li>nested</li></ul></li></ul>"
            "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>"
            "<pre>int main() {\n  return 0;\n}</pre></article>";
  }
  return page + "</body></html>";
}

void run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace

int main() {
  using namespace ovrin;
  const std::string page = generated_page(4 << 20);
  std::printf("page: %zu bytes\n", page.size());
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  double gumbo = median_ms([&] {
    GumboOutput* out = gumbo_parse_with_options(&options, page.data(), page.size());
    gumbo_destroy_output(&options, out);
  });
  std::size_t md_size = 0;
  std::size_t text_size = 0;
  double md = median_ms([&] { md_size = html::html_to_markdown(page)->size(); });
  double text = median_ms([&] { text_size = html::html_to_text(page, 120)->size(); });
  std::printf("markdown %zu bytes, text %zu bytes\n", md_size, text_size);
  report("HTML to Markdown (parse included)", md, "gumbo", gumbo, 2.0);
  report("HTML to text (parse included)", text, "gumbo", gumbo, 2.0);

  const std::string body(code::kWebFetchMaxBytes - 1, 'x');
  http::testing::TestServer server([&](http::testing::Connection& c) {
    while (c.read_request()) {
      if (!c.write(http::testing::response("200 OK", body, "Content-Type: text/html\r\n"))) return;
    }
  });
  const std::string url = server.url("/page");
  code::WebFetchTool tool;
  json::Value args = json::Value::object({{"url", url}, {"format", "html"}});
  code::ToolContext ctx;
  double fetch = median_ms([&] {
    auto r = rt::block_on(tool.execute(args, ctx));
    if (!r || !*r || !(**r).success) std::printf("web_fetch failed\n");
  });
  double curl = median_ms([&] { run_quiet({"curl", "-s", "-o", "/dev/null", url}); });
  report("web_fetch html, 5 MB", fetch, "curl", curl, 1.5);
  return 0;
}
