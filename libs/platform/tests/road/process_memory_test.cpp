// The process's malloc settings as glibc applies them, in a fresh process
// (the heaps of the test runner's own threads would count otherwise).
#include "platform/process_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The heaps glibc reports.
int heap_count() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return -1;
    malloc_info(0, out);
    std::fclose(out);
    const std::string xml(text, size);
    std::free(text);
    int count = 0;
    for (auto at = xml.find("<heap nr="); at != std::string::npos;
         at = xml.find("<heap nr=", at + 1))
        ++count;
    return count;
}

// Many threads allocating at the same time, as the network threads and the
// blocking pool do: glibc would give each of them a heap of its own.
int heaps_after_many_threads() {
    constexpr int kThreads = 32;
    std::barrier all(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&all] {
            std::vector<char> held(64 * 1024, 'x');
            all.arrive_and_wait();
        });
    }
    for (auto& t : threads) t.join();
    return heap_count();
}

TEST(ProcessMemoryTest, ManyThreadsShareAtMostTheProcessHeaps) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator has no glibc heaps";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("MALLOC_ARENA_MAX");
            platform::configure_process_memory();
            const int heaps = heaps_after_many_threads();
            std::fprintf(stderr, "heaps=%d\n", heaps);
            std::_Exit(heaps > 0 && heaps <= platform::kProcessHeaps ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "heaps=");
}

// The user's own setting stands.
TEST(ProcessMemoryTest, AnArenaLimitInTheEnvironmentStands) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator has no glibc heaps";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Read by glibc at start: set for a fresh program, then run it.
            ::setenv("MALLOC_ARENA_MAX", "2", 1);
            ::mallopt(M_ARENA_MAX, 2);
            platform::configure_process_memory();
            const int heaps = heaps_after_many_threads();
            std::fprintf(stderr, "heaps=%d\n", heaps);
            std::_Exit(heaps > 0 && heaps <= 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "heaps=");
}

}  // namespace
