// The strict readers of the two requests and the compact writers of the
// two replies.
#include "browser_native_host/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace browser_native_host::ipc {
namespace {

// A capture request with every required key, and `extra` inserted after
// them (starting with a comma).
std::string capture_with(const std::string& extra) {
    return R"({"protocolVersion":4,"requestId":"r1","captureId":"c1","action":"capture_prepare","browser":"firefox")" +
           extra + "}";
}

TEST(UrlRequestReader, ReadsTheObjectFormOnly) {
    struct Case {
        std::string payload;
        bool readable;
    };
    const Case cases[] = {
        {R"({"protocolVersion":1,"requestId":"a","url":"https://x/"})", true},
        {R"(  {"url":"u","requestId":"a","protocolVersion":1} )"
         "\n\r\t",
         true},
        {R"({"protocolVersion":1,"requestId":"a","url":"u","extra":0})", false},
        {R"({"protocolVersion":1,"requestId":"a","url":"u","URL":"u"})", false},
        {R"({"protocolVersion":1,"requestId":"a"})", false},
        {R"({"protocolVersion":1,"requestId":"a","url":"u","url":"u"})", false},
        {R"({"protocolVersion":1,"requestId":null,"url":"u"})", false},
        {R"({"protocolVersion":"1","requestId":"a","url":"u"})", false},
        {R"({"protocolVersion":1.0,"requestId":"a","url":"u"})", false},
        {R"({"protocolVersion":1e0,"requestId":"a","url":"u"})", false},
        {R"({"protocolVersion":-1,"requestId":"a","url":"u"})", false},
        {R"({"protocolVersion":4294967296,"requestId":"a","url":"u"})", false},
        {R"({"protocolVersion":4294967295,"requestId":"a","url":"u"})", true},
        {R"({"protocolVersion":1,"requestId":7,"url":"u"})", false},
        {R"({"protocolVersion":1,"requestId":"a","url":["u"]})", false},
        {R"([1,"a","u"])", false},
        {R"({"protocolVersion":1,"requestId":"a","url":"u"} x)", false},
        {R"({"protocolVersion":1,"requestId":"a","url":"u"}{})", false},
        {R"({"protocolVersion":1,"requestId":"a","url":"u")", false},
        {"\"just a string\"", false},
        {"{\"protocolVersion\":1,\"requestId\":\"a\",\"url\":\"\xff\"}", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_ipc_request(c.payload).has_value(), c.readable) << c.payload;

    auto read = read_ipc_request(R"({"protocolVersion":7,"requestId":"id-1","url":"https://a/b"})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (IpcRequest{7, "id-1", "https://a/b"}));
}

TEST(CaptureRequestReader, AppliesTheRulesToEveryKey) {
    struct Case {
        std::string extra;
        bool readable;
    };
    const Case cases[] = {
        {"", true},
        {R"(,"browser2":"x")", false},
        {R"(,"browser":"again")", false},
        {R"(,"url":null,"observed":null,"cookies":null,"downloadName":null)", true},
        {R"(,"browserDownloadId":-5)", true},
        {R"(,"browserDownloadId":9223372036854775808)", false},
        {R"(,"browserDownloadId":1.5)", false},
        {R"(,"revalidateResponse":1)", false},
        {R"(,"observed":{"finalUrl":"https://a/","extra":[1,{"deep":true}],"totalBytes":-3})",
         true},
        {R"(,"observed":{"totalBytes":"3"})", false},
        {R"(,"observed":{"mime":"a","mime":"b"})", false},
        {R"(,"observed":[])", false},
        {R"(,"cookies":[])", true},
        {R"(,"cookies":[{"name":"n","value":"v","path":"/","secure":true}])", true},
        {R"(,"cookies":[{"name":"n","value":"v","path":"/"}])", false},
        {R"(,"cookies":[{"name":"n","value":"v","path":"/","secure":false,"domain":"x"}])", false},
        {R"(,"cookies":[{"name":"n","value":"v","path":"/","secure":"yes"}])", false},
        {R"(,"cookies":{})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_capture_request(capture_with(c.extra)).has_value(), c.readable) << c.extra;

    // Every action spelt exactly; capitals are another word.
    for (auto action : {"capture_prepare", "capture_commit", "capture_abort", "capture_status",
                        "capture_revoke_credentials", "capture_preflight"}) {
        std::string payload = R"({"protocolVersion":4,"requestId":"r","captureId":"c","action":")" +
                              std::string(action) + R"(","browser":"b"})";
        auto read = read_capture_request(payload);
        ASSERT_TRUE(read.has_value()) << action;
        EXPECT_EQ(as_str(read->action), action);
    }
    EXPECT_FALSE(
        read_capture_request(
            R"({"protocolVersion":4,"requestId":"r","captureId":"c","action":"CAPTURE_PREPARE","browser":"b"})")
            .has_value());
    EXPECT_FALSE(
        read_capture_request(
            R"({"protocolVersion":4,"requestId":"r","captureId":"c","action":"capture_prepare"})")
            .has_value());
}

TEST(CaptureRequestReader, KeepsEveryValueAsSent) {
    auto read = read_capture_request(capture_with(
        R"(,"browserDownloadId":12,"url":"https://h/f","observed":{"finalUrl":"F","mime":"M","totalBytes":5,"etag":"\"e\"","x":null},"cookies":[{"name":"a","value":"1","path":"/p","secure":true}],"downloadName":"n.bin","initiatorOrigin":"https://h","revalidateResponse":true)"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->browser, "firefox");
    EXPECT_EQ(read->browser_download_id, 12);
    EXPECT_EQ(read->url, "https://h/f");
    ASSERT_TRUE(read->observed.has_value());
    EXPECT_EQ(*read->observed, (ObservedResponse{"F", "M", 5, "\"e\""}));
    ASSERT_TRUE(read->cookies.has_value());
    ASSERT_EQ(read->cookies->size(), 1u);
    EXPECT_EQ(read->cookies->front(), (BrowserCookie{"a", "1", "/p", true}));
    EXPECT_EQ(read->download_name, "n.bin");
    EXPECT_EQ(read->initiator_origin, "https://h");
    EXPECT_EQ(read->revalidate_response, true);
}

TEST(Readers, RefuseNestingBeyond127Levels) {
    // The request object is level 1 and "observed" level 2; the skipped
    // value under "extra" adds one level per array.
    auto nested = [](std::size_t depth) {
        const std::size_t arrays = depth - 2;
        return capture_with(R"(,"observed":{"extra":)" + std::string(arrays, '[') +
                            std::string(arrays, ']') + "}");
    };
    EXPECT_TRUE(read_capture_request(nested(127)).has_value());
    EXPECT_FALSE(read_capture_request(nested(128)).has_value());
    EXPECT_FALSE(read_ipc_request(std::string(100000, '[')).has_value());
}

TEST(ReplyWriters, WriteCompactInFixedOrderAndLeaveOutWhatIsMissing) {
    EXPECT_EQ(write_url_reply(UrlReply{1, "id", ResponseCode::UnsupportedProtocolVersion}),
              R"({"protocolVersion":1,"requestId":"id","code":"UNSUPPORTED_PROTOCOL_VERSION"})");
    EXPECT_EQ(
        write_capture_reply(CaptureReply{4, "r", "c", CaptureStatus::Prepared,
                                         ResponseCode::CapturePrepared, std::nullopt}),
        R"({"protocolVersion":4,"requestId":"r","captureId":"c","status":"prepared","code":"CAPTURE_PREPARED"})");
    CapturePreflight preflight{false, 404, "https://h/x?q", std::nullopt, "attachment", 5000};
    EXPECT_EQ(
        write_capture_reply(
            CaptureReply{4, "r", "c", CaptureStatus::Unknown, ResponseCode::Accepted, preflight}),
        R"({"protocolVersion":4,"requestId":"r","captureId":"c","status":"unknown","code":"ACCEPTED","preflight":{"ok":false,"status":404,"finalUrl":"https://h/x?q","contentDisposition":"attachment","totalBytes":5000}})");
    // An echoed identifier is written as JSON, escaped where it must be.
    EXPECT_EQ(write_url_reply(UrlReply{1, "a\"b\n", ResponseCode::InvalidMessage}),
              R"({"protocolVersion":1,"requestId":"a\"b\n","code":"INVALID_MESSAGE"})");
}

TEST(Enumerations, SpellEveryValueOnTheWireAndInTheLog) {
    const std::pair<ResponseCode, std::string_view> codes[] = {
        {ResponseCode::Accepted, "ACCEPTED"},
        {ResponseCode::CapturePrepared, "CAPTURE_PREPARED"},
        {ResponseCode::CaptureAborted, "CAPTURE_ABORTED"},
        {ResponseCode::CaptureConflict, "CAPTURE_CONFLICT"},
        {ResponseCode::CaptureUnknown, "CAPTURE_UNKNOWN"},
        {ResponseCode::UnsupportedProtocolVersion, "UNSUPPORTED_PROTOCOL_VERSION"},
        {ResponseCode::InvalidMessage, "INVALID_MESSAGE"},
        {ResponseCode::InvalidUrl, "INVALID_URL"},
        {ResponseCode::UnsupportedScheme, "UNSUPPORTED_SCHEME"},
        {ResponseCode::AppUnavailable, "APP_UNAVAILABLE"},
        {ResponseCode::AppRejected, "APP_REJECTED"},
        {ResponseCode::DeliveryIndeterminate, "DELIVERY_INDETERMINATE"},
        {ResponseCode::InternalError, "INTERNAL_ERROR"},
    };
    for (const auto& [code, wire] : codes) {
        EXPECT_EQ(as_str(code), wire);
        EXPECT_EQ(parse_response_code(wire), code);
    }
    EXPECT_EQ(debug_name(ResponseCode::AppRejected), "AppRejected");
    EXPECT_EQ(debug_name(ResponseCode::UnsupportedProtocolVersion), "UnsupportedProtocolVersion");
    EXPECT_EQ(as_str(CaptureStatus::Indeterminate), "indeterminate");
    EXPECT_EQ(debug_name(CaptureStatus::Prepared), "Prepared");
}

}  // namespace
}  // namespace browser_native_host::ipc
