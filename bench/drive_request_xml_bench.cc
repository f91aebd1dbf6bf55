// The WebDAV request bodies the host reads from a peer that has proved the key: the well-formedness
// check of a PROPFIND body and the reading of a PROPPATCH body, each at the largest body the server
// takes (1 MiB), shaped to cost the most: elements nested as deep as the body allows, each naming a
// prefix of its own that it declares itself, and one element declaring as many distinct prefixes as
// fit.
#include <benchmark/benchmark.h>

#include <string>

#include "drive/webdav_xml.h"
#include "drive/xml_reader.h"

namespace {

constexpr std::size_t kBodyLimit = 1 << 20;
constexpr double kWarmUpSeconds = 0.3;
constexpr int kRepetitions = 5;

// <D:propfind xmlns:D="DAV:"><p0:a xmlns:p0="u"><p1:a xmlns:p1="u">...</p1:a></p0:a></D:propfind>,
// `depth` elements deep.
std::string nested_body(std::size_t depth) {
  std::string body = R"(<D:propfind xmlns:D="DAV:">)";
  for (std::size_t i = 0; i < depth; ++i) {
    const std::string prefix = "p" + std::to_string(i);
    body += "<" + prefix + ":a xmlns:" + prefix + "=\"u\">";
  }
  for (std::size_t i = depth; i-- > 0;) body += "</p" + std::to_string(i) + ":a>";
  return body + "</D:propfind>";
}

// One element that declares `count` prefixes, each once, then uses the last.
std::string declaring_body(std::size_t count) {
  std::string body = "<D:propertyupdate xmlns:D=\"DAV:\"";
  for (std::size_t i = 0; i < count; ++i) body += " xmlns:p" + std::to_string(i) + "=\"u\"";
  return body + "><D:set><D:prop><p0:x/></D:prop></D:set></D:propertyupdate>";
}

// Arg: the nesting depth; 28,000 fills about 1 MiB.
void BM_WellFormedNested(benchmark::State& state) {
  const std::string body = nested_body(static_cast<std::size_t>(state.range(0)));
  if (body.size() > kBodyLimit) state.SkipWithError("body over the server's limit");
  for (auto _ : state) benchmark::DoNotOptimize(drive::well_formed_xml(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WellFormedNested)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(28'000)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// Arg: the number of prefixes declared on one element; 50,000 fills about 1 MiB.
void BM_ProppatchDeclarations(benchmark::State& state) {
  const std::string body = declaring_body(static_cast<std::size_t>(state.range(0)));
  if (body.size() > kBodyLimit) state.SkipWithError("body over the server's limit");
  for (auto _ : state) benchmark::DoNotOptimize(drive::proppatch_response("/Docs/a", body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ProppatchDeclarations)
    ->Arg(1'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace
