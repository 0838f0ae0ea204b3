// The frame reader and writer over a real socket pair; the other end is
// written and read with plain bytes built here.
#include "browser_native_host/frame.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <string>
#include <thread>

#include "test_support/run_async.hpp"

namespace browser_native_host::ipc {
namespace {

std::string header(std::uint32_t length) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return out;
}

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override { asio::local::connect_pair(ours_, theirs_); }

    // Sends `bytes` from the other end on a thread of its own (a large
    // frame does not fit the socket's buffer), then closes it if asked.
    std::expected<std::string, FrameError> read_after(std::string bytes, bool close_after) {
        std::thread writer([&] {
            asio::write(theirs_, asio::buffer(bytes));
            if (close_after) theirs_.shutdown(asio::socket_base::shutdown_send);
        });
        auto got = test_support::run_async(io_, read_frame(ours_));
        writer.join();
        if (!got) throw std::runtime_error("the read did not finish");
        return std::move(*got);
    }

    asio::io_context io_;
    Stream ours_{io_};
    Stream theirs_{io_};
};

TEST_F(FrameTest, ReadsPayloadsOfEveryAllowedLength) {
    for (std::uint32_t length : {1u, 2u, 65535u, 65536u}) {
        std::string payload(length, 'p');
        payload.front() = '{';
        auto got = read_after(header(length) + payload, false);
        ASSERT_TRUE(got.has_value()) << length << ": " << got.error().message();
        EXPECT_EQ(*got, payload);
    }
}

TEST_F(FrameTest, ReadsTwoFramesBackToBack) {
    auto first = read_after(header(3) + "abc" + header(2) + "de", false);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "abc");
    auto second = test_support::run_async(io_, read_frame(ours_));
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ(**second, "de");
}

TEST_F(FrameTest, RefusesEmptyAndOverLongLengthsWithoutReadingThePayload) {
    auto empty = read_after(header(0) + "next", false);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, FrameError::Kind::Empty);
    EXPECT_EQ(empty.error().message(), "the frame was empty");
    char after[4];
    asio::read(ours_, asio::buffer(after));
    EXPECT_EQ(std::string(after, 4), "next");

    auto large = read_after(header(65537) + "body", false);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().kind, FrameError::Kind::TooLarge);
    EXPECT_EQ(large.error().declared, 65537u);
    EXPECT_EQ(large.error().message(), "the frame declared 65537 bytes, over the 65536 limit");
    asio::read(ours_, asio::buffer(after));
    EXPECT_EQ(std::string(after, 4), "body");

    auto huge = read_after(header(0xFFFFFFFFu), false);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().declared, 0xFFFFFFFFu);
}

TEST_F(FrameTest, TellsAStreamThatEndedBetweenFramesFromATruncatedFrame) {
    auto nothing = read_after("", true);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().kind, FrameError::Kind::StreamEnded);
    EXPECT_EQ(nothing.error().message(), "the stream ended between frames");
}

TEST_F(FrameTest, PartOfTheLengthIsAnEndedStreamNotATruncatedFrame) {
    auto partial = read_after(header(10).substr(0, 2), true);
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().kind, FrameError::Kind::StreamEnded);
}

TEST_F(FrameTest, APayloadCutShortIsTruncated) {
    auto cut = read_after(header(10) + "12345", true);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, FrameError::Kind::Truncated);
    EXPECT_EQ(cut.error().message(), "the frame was truncated");
}

TEST_F(FrameTest, WritesOneFrameAndRefusesWhatCannotBeFramed) {
    auto written = test_support::run_async(io_, write_frame(ours_, "abc"));
    ASSERT_TRUE(written && written->has_value());
    char bytes[7];
    asio::read(theirs_, asio::buffer(bytes));
    EXPECT_EQ(std::string(bytes, 7), header(3) + "abc");

    auto empty = test_support::run_async(io_, write_frame(ours_, ""));
    ASSERT_TRUE(empty && !empty->has_value());
    EXPECT_EQ(empty->error().kind, FrameError::Kind::Empty);

    const std::string big(70000, 'x');
    auto large = test_support::run_async(io_, write_frame(ours_, big));
    ASSERT_TRUE(large && !large->has_value());
    EXPECT_EQ(large->error().kind, FrameError::Kind::TooLarge);
    EXPECT_EQ(large->error().declared, 70000u);
    // Nothing reached the other end.
    ours_.shutdown(asio::socket_base::shutdown_send);
    std::error_code end;
    char one;
    EXPECT_EQ(asio::read(theirs_, asio::buffer(&one, 1), end), 0u);
    EXPECT_EQ(end, asio::error::eof);
}

TEST_F(FrameTest, AStreamFailureIsIoAndKeepsItsCause) {
    theirs_.close();
    ours_.shutdown(asio::socket_base::shutdown_receive);
    auto written = test_support::run_async(io_, write_frame(ours_, "abc"));
    ASSERT_TRUE(written && !written->has_value());
    EXPECT_EQ(written->error().kind, FrameError::Kind::Io);
    EXPECT_EQ(written->error().message(), "the stream failed");
    EXPECT_TRUE(written->error().cause);
}

}  // namespace
}  // namespace browser_native_host::ipc
