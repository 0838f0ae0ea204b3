// A sound output for a machine without a sound server: it keeps what it was
// asked to play, on which thread, and answers as told.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sound.hpp"

namespace sound_testing {

class RecordingOutput final : public platform::SoundOutput {
  public:
    struct Play {
        std::vector<std::uint8_t> image;
        std::string thread_name;
    };

    // Holds success until a test assigns an error.
    std::expected<void, platform::SoundError> answer;
    // Takes precedence over answer: play_wav throws instead of returning it.
    bool throws = false;

    std::expected<void, platform::SoundError> play_wav(
        std::span<const std::uint8_t> image) override {
        // Linux limits a thread name to 15 characters and the terminator, so 16 bytes hold it
        // whole.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(mutex_);
            // The span only views the caller's bytes, so they are copied. The play is recorded
            // before any failure, so failed attempts count too.
            plays_.push_back({{image.begin(), image.end()}, name});
        }
        played_.notify_all();
        if (throws) throw std::runtime_error("the sound system broke");
        return answer;
    }

    std::vector<Play> plays() const {
        std::lock_guard lock(mutex_);
        return plays_;
    }
    // Returns at the limit with whatever is there, perhaps fewer than count, so callers check the
    // size.
    std::vector<Play> wait_for(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        played_.wait_for(lock, limit, [&] { return plays_.size() >= count; });
        return plays_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable played_;
    std::vector<Play> plays_;
};

}  // namespace sound_testing
