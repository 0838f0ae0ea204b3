// The request arbiter: permits to send requests, bounded in total and per
// server authority, handed out in arrival order among those that may
// proceed.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "download_core/source_url.hpp"

namespace download_request_arbiter {

struct ArbiterState;

// Shared by reference counting (std::shared_ptr); the limits never change.
class RequestArbiter {
  public:
    RequestArbiter(std::uint64_t global_limit, std::uint64_t per_authority_limit);
    ~RequestArbiter();
    RequestArbiter(const RequestArbiter&) = delete;
    RequestArbiter& operator=(const RequestArbiter&) = delete;

    std::uint64_t global_limit() const { return global_limit_; }                // 0: none
    std::uint64_t per_authority_limit() const { return per_authority_limit_; }  // 0: none
    bool unlimited() const { return global_limit_ == 0 && per_authority_limit_ == 0; }

    ArbiterState& state() const { return *state_; }

  private:
    const std::uint64_t global_limit_;
    const std::uint64_t per_authority_limit_;
    std::unique_ptr<ArbiterState> state_;
};

// The right to send one request. Dropping it (or `release`) returns the
// reservation and may grant waiting acquisitions.
class RequestPermit {
  public:
    RequestPermit() = default;
    RequestPermit(std::shared_ptr<RequestArbiter> arbiter, download_core::AuthorityKey authority)
        : arbiter_(std::move(arbiter)), authority_(std::move(authority)) {}
    RequestPermit(RequestPermit&&) noexcept = default;
    RequestPermit& operator=(RequestPermit&& other) noexcept;
    RequestPermit(const RequestPermit&) = delete;
    RequestPermit& operator=(const RequestPermit&) = delete;
    ~RequestPermit() { release(); }

    void release();

    const download_core::AuthorityKey& authority() const { return authority_; }
    explicit operator bool() const { return arbiter_ != nullptr; }

  private:
    std::shared_ptr<RequestArbiter> arbiter_;
    download_core::AuthorityKey authority_;
};

// Both limits 0: no limit of either kind (what the application builds).
std::shared_ptr<RequestArbiter> new_state();

// Other limits; nothing in the application sets them.
std::shared_ptr<RequestArbiter> new_state_with_limits(std::uint64_t global_limit,
                                                      std::uint64_t per_authority_limit);

// Waits as long as it takes for a permit for `authority`; with both limits
// 0 completes at once with none. Race it against your own stop conditions:
// abandoning it withdraws the waiter (and returns a grant that raced the
// cancellation).
asio::awaitable<std::optional<RequestPermit>> acquire(std::shared_ptr<RequestArbiter> arbiter,
                                                      download_core::AuthorityKey authority);

// Introspection for tests and diagnostics.
std::size_t waiting(const RequestArbiter& arbiter);
std::uint64_t in_flight(const RequestArbiter& arbiter);  // 0 without a global limit

}  // namespace download_request_arbiter
