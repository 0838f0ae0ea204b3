// whatwg::parse on the addresses a download manager sees: absolute
// download links, links of a page resolved against the page, hosts that go
// through IDNA and long hosts. Every address of a set is parsed per
// iteration; items/s counts addresses.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>
#include <whatwg/url.hpp>

namespace {

constexpr std::array<std::string_view, 8> kAbsolute = {
    "https://downloads.example.com/releases/v2.4.1/app-2.4.1-x86_64.tar.gz",
    "http://mirror.example.org:8080/pub/linux/iso/debian-12.5.0-amd64-netinst.iso",
    "https://cdn.example.net/files/report%202024.pdf?token=abc123&expires=1700000000#page=2",
    "https://user:secret@files.example.com/private/archive.zip",
    "http://127.0.0.1:8000/share/movie.mkv",
    "https://[2001:db8::1]/data/dump.sql.gz",
    "HTTPS://Example.COM/a/./b/../c/file name.bin",
    "https://github.example/owner/repo/archive/refs/tags/v1.0.0.zip?download=1",
};

constexpr std::string_view kPageBase = "https://www.example.com/downloads/index.html?lang=en";

constexpr std::array<std::string_view, 8> kRelative = {
    "file.zip",
    "../archive/2023/file.tar.xz",
    "/static/img/logo.png",
    "?page=2",
    "//cdn.example.net/lib/installer.msi",
    "setup%20v2.exe#sha256",
    "./sub/dir/../data.csv",
    "https://other.example.org/absolute/too.bin",
};

constexpr std::array<std::string_view, 6> kIdna = {
    "https://bücher.example/katalog.pdf",
    "https://例え.テスト/ファイル.zip",
    "https://xn--bcher-kva.example/katalog.pdf",
    "https://ΑΘΗΝΑ.gr/αρχείο.zip",
    "https://straße.de/datei.zip",
    "https://пример.рф/файл.rar",
};

// Hosts near the DNS limit of 253 octets, or past it: ASCII labels, ASCII
// with A-labels, labels that all need Punycode, one long label, and a name
// far beyond what DNS allows.
std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::array<std::string, 6> make_long_hosts() {
    return {
        "https://" + repeat("downloads-mirror.", 14) + "example/file.zip",
        "https://" + repeat("xn--bcher-kva.", 17) + "example/file.zip",
        "https://" + repeat("bücher-straße.", 16) + "de/datei.zip",
        "https://" + repeat("例え.テスト.", 18) + "jp/ファイル.zip",
        "https://" + repeat("ü", 50) + repeat("a", 100) + ".example/file.zip",
        "https://" + repeat("δοκιμή-αρχείο.", 200) + "gr/αρχείο.zip",
    };
}

template <std::size_t N>
std::int64_t total_bytes(const std::array<std::string_view, N>& inputs) {
    std::int64_t bytes = 0;
    for (auto input : inputs) bytes += static_cast<std::int64_t>(input.size());
    return bytes;
}

// Parses every input once outside the timing; a failure makes the numbers
// meaningless.
template <std::size_t N>
bool all_parse(benchmark::State& state, const std::array<std::string_view, N>& inputs,
               const whatwg::Url* base) {
    for (auto input : inputs) {
        if (!whatwg::parse(input, base)) {
            state.SkipWithError(("does not parse: " + std::string(input)).c_str());
            return false;
        }
    }
    return true;
}

template <std::size_t N>
void finish(benchmark::State& state, const std::array<std::string_view, N>& inputs) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N));
    state.SetBytesProcessed(state.iterations() * total_bytes(inputs));
}

void BM_ParseAbsolute(benchmark::State& state) {
    if (!all_parse(state, kAbsolute, nullptr)) return;
    for (auto _ : state) {
        for (auto input : kAbsolute) {
            auto url = whatwg::parse(input);
            benchmark::DoNotOptimize(url);
        }
    }
    finish(state, kAbsolute);
}
BENCHMARK(BM_ParseAbsolute);

// The base parsed once, as the link collector does for a page.
void BM_ParseRelativeParsedBase(benchmark::State& state) {
    const auto base = whatwg::parse(kPageBase);
    if (!base) {
        state.SkipWithError("the base does not parse");
        return;
    }
    if (!all_parse(state, kRelative, &*base)) return;
    for (auto _ : state) {
        for (auto input : kRelative) {
            auto url = whatwg::parse(input, &*base);
            benchmark::DoNotOptimize(url);
        }
    }
    finish(state, kRelative);
}
BENCHMARK(BM_ParseRelativeParsedBase);

// The text-base overload parses the base again on every call: what a caller
// pays when it does not keep the parsed base.
void BM_ParseRelativeTextBase(benchmark::State& state) {
    const auto base = whatwg::parse(kPageBase);
    if (!base) {
        state.SkipWithError("the base does not parse");
        return;
    }
    if (!all_parse(state, kRelative, &*base)) return;
    for (auto _ : state) {
        for (auto input : kRelative) {
            auto url = whatwg::parse(input, kPageBase);
            benchmark::DoNotOptimize(url);
        }
    }
    finish(state, kRelative);
}
BENCHMARK(BM_ParseRelativeTextBase);

void BM_ParseIdnaHost(benchmark::State& state) {
    if (!all_parse(state, kIdna, nullptr)) return;
    for (auto _ : state) {
        for (auto input : kIdna) {
            auto url = whatwg::parse(input);
            benchmark::DoNotOptimize(url);
        }
    }
    finish(state, kIdna);
}
BENCHMARK(BM_ParseIdnaHost);

// One host per argument, so each shape shows on its own line.
void BM_ParseLongHost(benchmark::State& state) {
    static const auto texts = make_long_hosts();
    const std::array<std::string_view, 1> input = {
        texts.at(static_cast<std::size_t>(state.range(0)))};
    if (!all_parse(state, input, nullptr)) return;
    state.SetLabel(std::to_string(input[0].size()) + " bytes");
    for (auto _ : state) {
        auto url = whatwg::parse(input[0]);
        benchmark::DoNotOptimize(url);
    }
    finish(state, input);
}
BENCHMARK(BM_ParseLongHost)->DenseRange(0, 5);

// Serialising back, as every stored and displayed address is.
void BM_Href(benchmark::State& state) {
    std::array<whatwg::Url, kAbsolute.size()> urls;
    for (std::size_t i = 0; i < kAbsolute.size(); ++i) {
        auto url = whatwg::parse(kAbsolute[i]);
        if (!url) {
            state.SkipWithError("does not parse");
            return;
        }
        urls[i] = std::move(*url);
    }
    for (auto _ : state) {
        for (const auto& url : urls) {
            auto text = url.href();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
}
BENCHMARK(BM_Href);

}  // namespace

BENCHMARK_MAIN();
