#pragma once

// The system tests of the application's side against the real helper and tool, in a private
// mount namespace: the helper runs as root and serves `nobody`, and the application's side runs
// as `nobody` in forked children, each building its own objects, so nothing with threads crosses
// a fork and this process itself keeps one thread.

#include "harness/as_user.h"
#include "harness/live_helper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace nocturo::test {

class ApplicationSideTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        helper = std::make_unique<LiveHelper>(nobodyUid());
        ASSERT_TRUE(helper->start()) << helper->standardError();
        ASSERT_EQ(LiveHelper::sleepDisabled(), false);
        // The application's side is forked; the fork is only sound while this process has one thread.
        ASSERT_EQ(threadCount(), 1);
    }
    void TearDown() override {
        if (helper) {
            EXPECT_TRUE(helper->running()) << helper->standardError();
        }
    }

    // Runs body as the user the helper serves and returns the text it gave; see textAsNobody.
    static std::string asApplicationUser(
        const std::function<std::string(const std::function<void()> &)> &body,
        const std::function<void()> &meanwhile = [] {}) {
        return textAsNobody(body, meanwhile);
    }
    static std::string asApplicationUser(const std::function<std::string()> &body) {
        return textAsNobody([&body](const std::function<void()> &) { return body(); });
    }

    std::unique_ptr<LiveHelper> helper;
};

}  // namespace nocturo::test
