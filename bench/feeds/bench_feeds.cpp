// How long verifying a release record and a feed list takes, from parsed JSON and
// from the manifest's text. Figures only.
#include <benchmark/benchmark.h>

#include "feeds/feed_list.h"
#include "feeds/release.h"
#include "platform/signature.h"
#include "tests/unit/feeds/fixtures.h"

namespace vantrel::testing {
namespace {

// `spec.files` is cleared first, so the manifest lists exactly `files` archives, each named by its
// index and all sharing one digest.
Json manifest_with(int files, const SigningKey* key) {
  ReleaseSpec spec;
  spec.key = key;
  spec.files.clear();
  for (int i = 0; i < files; ++i) {
    spec.files.emplace_back("Vantrel_0.4.20_part" + std::to_string(i) + ".tar.gz", digest_of('c'));
  }
  return make_manifest(spec);
}

void BM_ReleaseRecord(benchmark::State& state) {
  // A nonzero second argument signs with key two, which shows the cost of verification reaching
  // the later key.
  const bool by_key_two = state.range(1) != 0;
  const Json manifest =
      manifest_with(static_cast<int>(state.range(0)), by_key_two ? &test_keys().two : nullptr);
  for (auto _ : state) {
    auto record = parse_release_record(manifest, test_keys().table);
    // A failed parse ends the run with its error, so the rejection path is never timed as a
    // success.
    if (!record) state.SkipWithError(record.error().c_str());
    benchmark::DoNotOptimize(record);
  }
}
// files, signed by key no. 2 (which is tried after key no. 1)
BENCHMARK(BM_ReleaseRecord)->Args({1, 0})->Args({64, 0})->Args({1, 1});

void BM_ReleaseRecordFromManifestText(benchmark::State& state) {
  // The text is made once, outside the loop, so each iteration times JSON parsing plus
  // verification of the same two-file manifest.
  const std::string text = manifest_with(2, nullptr).dump();
  for (auto _ : state) {
    // No callback and no exceptions: malformed text yields a discarded value instead of throwing.
    const auto manifest = Json::parse(text, nullptr, false);
    auto record = parse_release_record(manifest, test_keys().table);
    if (!record) state.SkipWithError(record.error().c_str());
    benchmark::DoNotOptimize(record);
  }
  // Throughput is measured against the text's size. For example, 1000 iterations of a 2,000-byte
  // text count 2,000,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReleaseRecordFromManifestText);

void BM_FeedList(benchmark::State& state) {
  FeedSpec spec;
  // Cleared so the list holds exactly range(0) URLs, numbered from 0.
  spec.urls.clear();
  for (int i = 0; i < state.range(0); ++i) {
    spec.urls.push_back("https://feed" + std::to_string(i) + ".example.net/vantrel/latest.json");
  }
  const Json feeds = make_feeds(spec);
  for (auto _ : state) {
    auto list = parse_feed_list(feeds, test_keys().table);
    if (!list) state.SkipWithError(list.error().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_FeedList)->Arg(1)->Arg(8);

void BM_RejectForeignSignature(benchmark::State& state) {
  // The worst case: both keys decoded and tried.
  ReleaseSpec spec;
  spec.key = &test_keys().stranger;
  const Json manifest = make_manifest(spec);
  for (auto _ : state) {
    // There is no error check here, because failure is the outcome being timed.
    auto record = parse_release_record(manifest, test_keys().table);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_RejectForeignSignature);

}  // namespace
}  // namespace vantrel::testing

// Supplies main, which runs the registered benchmarks under the usual command-line filters.
BENCHMARK_MAIN();
