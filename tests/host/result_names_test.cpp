// Texts of the result codes.
#include <gtest/gtest.h>

#include <set>

#include "vexohost/host.h"

namespace {

constexpr int kAllCodes[] = {
    VEXO_OK,        VEXO_EINTR,          VEXO_ENOMEM,       VEXO_ENODEV,
    VEXO_EINVAL,    VEXO_ENOSYS,         VEXO_EBADFD,       VEXO_RX_TIMEOUT,
    VEXO_TX_TIMEOUT, VEXO_TX_ABORTED,    VEXO_RING_FULL,    VEXO_NO_ID,
    VEXO_ID_ENABLED, VEXO_ID_NOT_ENABLED, VEXO_WRITE_BUSY,  VEXO_READ_BUSY,
    VEXO_NOT_CONNECTED, VEXO_CLOSED,     VEXO_UNSUPPORTED,  VEXO_THREAD_START,
    VEXO_CMD_FAILED, VEXO_RESOLVE,       VEXO_BAD_RANGE,    VEXO_CANNOT_READ,
    vexohost::kPluginNotLoaded, vexohost::kNoEntryPoint};

TEST(ResultNames, EveryCodeHasItsOwnText) {
    std::set<std::string> seen;
    // 123456 stands for any code without a name. Its text is the fallback, which no listed code
    // may return.
    const std::string unknown = vexohost::resultName(123456);
    for (int code : kAllCodes) {
        SCOPED_TRACE(code);
        std::string name = vexohost::resultName(code);
        EXPECT_NE(name, unknown);
        // insert() reports false in second when the text is already in the set, so two codes
        // sharing a text fail at the later one.
        EXPECT_TRUE(seen.insert(name).second) << "shared text: " << name;
        EXPECT_EQ(vexohost::describeResult(code), name + " (" + std::to_string(code) + ")");
    }
}

TEST(ResultNames, DescribesKnownAndUnknownCodes) {
    EXPECT_STREQ(vexohost::resultName(VEXO_NOT_CONNECTED), "gateway not connected");
    EXPECT_EQ(vexohost::describeResult(VEXO_NOT_CONNECTED), "gateway not connected (275)");
    // Codes between and beyond the named ones get the fallback text.
    for (int code : {259, -2}) {
        // For these codes describeResult leaves the fallback text out and gives just the number,
        // so 259 becomes "error 259" and not "unknown result (259)".
        SCOPED_TRACE(code);
        EXPECT_STREQ(vexohost::resultName(code), "unknown result");
        EXPECT_EQ(vexohost::describeResult(code), "error " + std::to_string(code));
    }
}

} // namespace
