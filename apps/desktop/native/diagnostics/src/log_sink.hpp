// The spdlog sink that formats each event as one line and hands it to the
// rotating writer in one write. spdlog's own rotating sink is not used: it
// renames before it knows the line fits, throws when a rename fails and
// keeps retrying, where the log must drop a line and carry on.
#pragma once

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>

#include "diagnostics/rotating_log_file.hpp"

namespace diagnostics {

class LogFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    explicit LogFileSink(std::shared_ptr<RotatingLogFile> writer) : writer_(std::move(writer)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override { writer_->flush(); }

  private:
    std::shared_ptr<RotatingLogFile> writer_;
};

}  // namespace diagnostics
