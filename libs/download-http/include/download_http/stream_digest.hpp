// A SHA-256 taken over bytes given in order: a file's as a transfer that
// writes it whole from byte 0 writes it (the finished file then needs no
// second read to be checked), or a saved file's as it is read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace download_http {

class StreamDigest {
  public:
    StreamDigest();
    ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    // The next bytes of the file, in order.
    void update(std::span<const std::byte> bytes);
    // The lower-case hex digest of everything given; none when the hash
    // failed at any point. Once only.
    std::optional<std::string> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace download_http
