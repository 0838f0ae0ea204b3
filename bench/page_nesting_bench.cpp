// The page reader (collect_links_from_html) on deeply nested markup: a page
// within the size limit can nest hundreds of thousands of elements, and the
// parser's work per element grows with the depth, so some shapes would take
// minutes. The reader abandons a parse at its time limit (kParseTimeLimit):
// at every depth the time stays within it (`within_bound`), whether the
// page was read or abandoned (`abandoned`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "download_probe/html_links.hpp"

namespace {

namespace hf = download_probe::html_fetch;

struct Shape {
    const char* name;
    std::string_view open;
    std::string_view close;  // empty: left open
};

constexpr Shape kShapes[] = {
    {"div", "<div>", "</div>"},
    {"span_open", "<span>", ""},
    {"link", "<a href=\"f.bin\">", "</a>"},
    {"bold_open", "<b>", ""},
    {"table_open", "<table><tr><td>", ""},
    {"list_open", "<ul><li>", ""},
};

std::string nested(const Shape& shape, std::size_t levels) {
    std::string html;
    html.reserve(levels * (shape.open.size() + shape.close.size()) + 8);
    for (std::size_t i = 0; i < levels; ++i) html += shape.open;
    html += "x";
    for (std::size_t i = 0; i < levels && !shape.close.empty(); ++i) html += shape.close;
    return html;
}

void BM_NestedPage(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    const auto levels = static_cast<std::size_t>(state.range(1));
    const std::string html = nested(shape, levels);
    state.SetLabel(shape.name);
    double worst = 0;
    hf::CollectedLinks last;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        last = hf::collect_links_from_html(html, nullptr);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() > worst) worst = took.count();
        benchmark::DoNotOptimize(last);
    }
    state.counters["bytes"] = static_cast<double>(html.size());
    state.counters["worst_s"] = worst;
    state.counters["links"] = static_cast<double>(last.links.size());
    state.counters["abandoned"] = last.beyond_memory || last.beyond_time ? 1 : 0;
    // The limit and the time after it to notice it and let the document go.
    const double bound = std::chrono::duration<double>(hf::kParseTimeLimit).count() + 0.25;
    state.counters["within_bound"] = worst <= bound ? 1 : 0;
}

void Depths(benchmark::internal::Benchmark* b) {
    for (int shape = 0; shape < static_cast<int>(std::size(kShapes)); ++shape)
        for (const int levels : {10'000, 100'000, 400'000}) b->Args({shape, levels});
}

BENCHMARK(BM_NestedPage)->Apply(Depths)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
