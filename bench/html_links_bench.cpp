// Link extraction from the largest page a fetch accepts (2 MiB). The work
// must stay bounded by the page size: past the link cap the rest of the
// document is not examined, and a label never copies more than its cap
// however deeply link elements nest.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <whatwg/url.hpp>

#include "download_probe/html_links.hpp"

namespace {

namespace hf = download_probe::html_fetch;

constexpr std::string_view kBase = "https://www.example.com/downloads/index.html";

// One link element of kind i % 5, each with a distinct address: relative,
// root-relative, absolute and scheme-relative forms in turn.
std::string link_element(std::size_t i, const std::string& label) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
        case 0:
            return "<a href=\"files/release-" + n + ".tar.gz\">" + label + "</a>";
        case 1:
            return "<a href=\"/mirror/pub/" + n + "/setup.exe\" title=\"installer\">" + label +
                   "</a>";
        case 2:
            return "<img src=\"https://cdn.example.net/img/" + n + ".png\" alt=\"\">";
        case 3:
            return "<video src=\"//media.example.org/v/" + n + ".mp4\">" + label + "</video>";
        default:
            return "<audio controls><source src=\"../audio/track%20" + n +
                   ".ogg\" type=\"audio/ogg\"></audio>";
    }
}

// A page of exactly `page_bytes` with `links` distinct link elements in
// table rows, each row padded with prose.
std::string flat_page(std::size_t links, std::size_t page_bytes) {
    const std::string head =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Downloads</title></head>"
        "<body><h1>Downloads</h1><table>\n";
    const std::string tail = "</table></body></html>\n";
    const std::string row_end = "</td></tr>\n";
    std::vector<std::string> rows;
    rows.reserve(links);
    std::size_t fixed = head.size() + tail.size();
    for (std::size_t i = 0; i < links; ++i) {
        rows.push_back("<tr><td>" + link_element(i, "Download item " + std::to_string(i)) +
                       "</td><td>");
        fixed += rows.back().size() + row_end.size();
    }
    const std::size_t filler = page_bytes > fixed ? page_bytes - fixed : 0;
    const std::size_t per_row = links ? filler / links : 0;
    const std::string_view prose = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";

    std::string page = head;
    page.reserve(page_bytes);
    for (const auto& row : rows) {
        page += row;
        for (std::size_t k = 0; k < per_row; ++k) page += prose[k % prose.size()];
        page += row_end;
    }
    page.append(filler - per_row * links, ' ');
    page += tail;
    return page;
}

// `links` video elements nested each inside the previous one, each with its
// own text: every label could reach the whole rest of the page.
std::string nested_page(std::size_t links, std::size_t page_bytes) {
    std::string page = "<!DOCTYPE html><html><body>";
    const std::size_t per_level = page_bytes / links > 40 ? page_bytes / links - 40 : 1;
    for (std::size_t i = 0; i < links; ++i) {
        page += "<video src=\"v/" + std::to_string(i) + ".mp4\">";
        page.append(per_level, 'a' + static_cast<char>(i % 26));
    }
    for (std::size_t i = 0; i < links; ++i) page += "</video>";
    page += "</body></html>";
    return page;
}

void run(benchmark::State& state, const std::string& page, std::size_t links) {
    const auto base = whatwg::parse(kBase);
    if (!base) {
        state.SkipWithError("the base does not parse");
        return;
    }
    // The outcome the limits promise, checked once.
    const auto first = hf::collect_links_from_html(page, &*base);
    const std::size_t want = links < hf::kMaxLinks ? links : hf::kMaxLinks;
    if (first.links.size() != want || first.truncated != (links > hf::kMaxLinks)) {
        state.SkipWithError(("kept " + std::to_string(first.links.size()) + " links, truncated " +
                             std::to_string(first.truncated))
                                .c_str());
        return;
    }
    std::size_t result_bytes = 0;
    std::size_t longest_label = 0;
    for (const auto& link : first.links) {
        result_bytes += link.url.size() + link.raw.size() + (link.label ? link.label->size() : 0);
        if (link.label && link.label->size() > longest_label) longest_label = link.label->size();
    }

    for (auto _ : state) {
        auto collected = hf::collect_links_from_html(page, &*base);
        benchmark::DoNotOptimize(collected);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
    state.counters["page_KiB"] = static_cast<double>(page.size()) / 1024.0;
    state.counters["kept"] = static_cast<double>(first.links.size());
    state.counters["truncated"] = first.truncated ? 1 : 0;
    state.counters["result_KiB"] = static_cast<double>(result_bytes) / 1024.0;
    state.counters["longest_label"] = static_cast<double>(longest_label);
}

void BM_CollectLinks(benchmark::State& state) {
    const auto links = static_cast<std::size_t>(state.range(0));
    run(state, flat_page(links, hf::kMaxPageBytes), links);
}
// 2500 is the case that matters: a full-size page past the link cap.
BENCHMARK(BM_CollectLinks)
    ->ArgName("links")
    ->Arg(500)
    ->Arg(2000)
    ->Arg(2500)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

void BM_CollectLinksNested(benchmark::State& state) {
    const auto links = static_cast<std::size_t>(state.range(0));
    run(state, nested_page(links, hf::kMaxPageBytes), links);
}
BENCHMARK(BM_CollectLinksNested)->ArgName("links")->Arg(2500)->Unit(benchmark::kMillisecond);

// The HTML parse alone on the same pages: what the extraction adds is the
// difference.
void BM_GumboParseOnly(benchmark::State& state) {
    const auto links = static_cast<std::size_t>(state.range(0));
    const std::string page = flat_page(links, hf::kMaxPageBytes);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    for (auto _ : state) {
        GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&options, output);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_GumboParseOnly)->ArgName("links")->Arg(2500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
