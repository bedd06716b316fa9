// Reading front matter: a typical block, and the texts that the reader's
// bounds exist for (an alias bomb, aliases of a long text, deep nesting).
// Each reports the YAML bytes per second; the hostile ones end as "none".
#include <benchmark/benchmark.h>

#include <string>

#include "index/yaml_reader.hpp"
#include "support/alias_bomb.hpp"

namespace {

using quarnel::index::read_yaml_mapping;
using quarnel::test::alias_bomb;

std::string typical() {
  return "title: npm-install\nsection: 1\ndescription: Install a package\n"
         "tags: [cli, install, \"package manager\"]\ndate: 2024-01-31\nweight: 10\ndraft: false\n"
         "authors:\n  - name: A. Writer\n    email: a@example.com\n";
}

std::string deep_flow() { return "a: " + std::string(30000, '[') + std::string(30000, ']'); }

void run(benchmark::State& state, const std::string& yaml) {
  bool converted = false;
  for (auto _ : state) {
    auto out = read_yaml_mapping(yaml);
    converted = out.has_value();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * yaml.size()));
  state.counters["converted"] = converted ? 1 : 0;
}

void BM_ReadYamlTypical(benchmark::State& state) { run(state, typical()); }
void BM_ReadYamlAliasBomb(benchmark::State& state) { run(state, alias_bomb("lol")); }
void BM_ReadYamlAliasBombOfLongText(benchmark::State& state) {
  run(state, alias_bomb("'" + std::string(60000, 'x') + "'"));
}
void BM_ReadYamlDeepNesting(benchmark::State& state) { run(state, deep_flow()); }

BENCHMARK(BM_ReadYamlTypical);
BENCHMARK(BM_ReadYamlAliasBomb);
BENCHMARK(BM_ReadYamlAliasBombOfLongText);
BENCHMARK(BM_ReadYamlDeepNesting);

}  // namespace
