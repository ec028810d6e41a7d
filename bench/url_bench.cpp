// The URL canonicaliser over a corpus of 1,000 request URLs of the shapes a proxy sees:
// short and long paths, with and without escapes, dot segments and slash runs, one in ten
// with a query. The baseline is libcurl's URL parser over the same paths (it removes dot
// segments and decodes on output), which does less checking and allocates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "urlcanon/UrlCanonical.h"
#ifdef QEV_HAVE_CURL
#include <curl/curl.h>
#endif

namespace {

std::vector<std::string> Corpus() {
  static const char* words[] = {"docs", "images", "index.html", "a", "cgi-bin", "app",
                                "static", "js", "main.css", "reports", "2024", "Q3",
                                "caf%C3%A9", "my%20file.pdf", "%7Euser", "..", ".", ""};
  std::mt19937 rng(42);
  std::vector<std::string> urls;
  while (urls.size() < 1000) {
    std::string u;
    int segments = 1 + rng() % (urls.size() % 10 == 0 ? 24 : 6);
    int depth = 0;
    for (int i = 0; i < segments; ++i) {
      std::string w = words[rng() % (sizeof words / sizeof *words)];
      // Every ".." has a segment to remove, so each URL of the corpus canonicalises.
      if (w == "..") {
        if (depth == 0) w = "x", ++depth;
        else --depth;
      } else if (w != "." && !w.empty()) {
        ++depth;
      }
      u += "/" + w;
    }
    if (rng() % 10 == 0) u += "?id=" + std::to_string(rng() % 100000) + "&q=a%20b";
    urls.push_back(u);
  }
  return urls;
}

void BM_canonicalize(benchmark::State& state) {
  SetLocalCodeset("UTF-8");
  std::vector<std::string> urls = Corpus();
  void* converter = nullptr;
  CanonicalUrl out;
  size_t i = 0, failed = 0;
  for (auto _ : state) {
    failed += CanonicalizeUrl(&converter, urls[i].c_str(), 1, &out);
    benchmark::DoNotOptimize(out.full);
    if (++i == urls.size()) i = 0;
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
  CloseUtf8Converter(&converter);
}
BENCHMARK(BM_canonicalize);

void BM_canonicalize_latin1(benchmark::State& state) {
  SetLocalCodeset("ISO-8859-1");
  std::vector<std::string> urls = Corpus();
  void* converter = nullptr;
  CanonicalUrl out;
  size_t i = 0;
  for (auto _ : state) {
    CanonicalizeUrl(&converter, urls[i].c_str(), 1, &out);
    benchmark::DoNotOptimize(out.full);
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  CloseUtf8Converter(&converter);
}
BENCHMARK(BM_canonicalize_latin1);

#ifdef QEV_HAVE_CURL
void BM_curl_url_baseline(benchmark::State& state) {
  std::vector<std::string> urls = Corpus();
  for (auto& u : urls) u = "http://h" + u;
  CURLU* h = curl_url();
  size_t i = 0;
  for (auto _ : state) {
    curl_url_set(h, CURLUPART_URL, urls[i].c_str(), 0);
    char* path = nullptr;
    curl_url_get(h, CURLUPART_PATH, &path, CURLU_URLDECODE);
    benchmark::DoNotOptimize(path);
    curl_free(path);
    if (++i == urls.size()) i = 0;
  }
  curl_url_cleanup(h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_curl_url_baseline);
#endif

}  // namespace

BENCHMARK_MAIN();
