// What a randomized run's server does wrong with one file: the answers of
// the project's test server to the requests for it, under one fault.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "test_support/content.hpp"
#include "test_support/http_server.hpp"

namespace harness_testing {

enum class Fault {
    None,
    Slow,               // each answer paced at `Shape::slow_rate`
    CutOnce,            // the first body is cut part-way
    CutEvery,           // every body is cut after the same number of bytes
    BusyOnce,           // the first GET is answered 503 with Retry-After
    NoRanges,           // ranges are never honoured
    RangesWithdrawn,    // the range check is honoured, later lane ranges are not
    PageInsteadOfFile,  // every GET gets a web page, the HEAD says a file
    ChangingEtag,       // every answer carries another ETag: the file cannot be had
    Gone,               // 404: the file cannot be had
};

// Where the cut bodies end, and the paced answers' rate.
struct FaultShape {
    std::uint64_t cut_once = 0;
    std::uint64_t cut_every = 0;
    std::uint64_t slow_rate = 0;
};

inline test_support::Handler faulty_handler(test_support::Resource good, Fault fault,
                                            FaultShape shape) {
    auto gets = std::make_shared<std::atomic<int>>(0);
    auto lanes = std::make_shared<std::atomic<int>>(0);
    return [good = std::move(good), fault, shape, gets, lanes](
               const test_support::RequestRecord& request, std::uint64_t) {
        test_support::Resource r = good;
        const auto range = request.header("Range");
        const bool get = request.method == "GET";
        const bool body_get = get && range != "bytes=0-0";
        switch (fault) {
            case Fault::None:
                break;
            case Fault::Slow:
                r.rate_limit = shape.slow_rate;
                break;
            case Fault::CutOnce:
                if (body_get && gets->fetch_add(1) == 0) r.cut_after = shape.cut_once;
                break;
            case Fault::CutEvery:
                if (body_get) r.cut_after = shape.cut_every;
                break;
            case Fault::BusyOnce:
                if (get && gets->fetch_add(1) == 0) {
                    test_support::Resource busy;
                    busy.status = 503;
                    busy.retry_after = "1";
                    busy.body = test_support::Body::text("busy");
                    return busy;
                }
                break;
            case Fault::NoRanges:
                r.ranges = false;
                r.advertise_ranges = false;
                break;
            case Fault::RangesWithdrawn:
                if (body_get && range && range->back() != '-' && lanes->fetch_add(1) >= 1)
                    r.ranges = false;
                break;
            case Fault::PageInsteadOfFile:
                if (get) return test_support::html_page("<html><body>Sign in</body></html>");
                break;
            case Fault::ChangingEtag:
                r.changing_etag = true;
                break;
            case Fault::Gone: {
                test_support::Resource gone;
                gone.status = 404;
                gone.body = test_support::Body::text("gone");
                return gone;
            }
        }
        return r;
    };
}

}  // namespace harness_testing
