#pragma once

#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

namespace tsm::test {

// The shortest wait for a condition. A test names the time its condition normally takes; on a
// busy two-core machine that can be many times more, and a longer wait only costs time when the
// test fails anyway.
inline constexpr int MIN_WAIT_MS = 30000;

inline int patient_wait_ms(int timeout_ms)
{
    return std::max(timeout_ms, MIN_WAIT_MS);
}

} // namespace tsm::test

// Waits through the event loop until a condition holds, failing the GoogleTest case when it does
// not within the time (at least MIN_WAIT_MS). Qt's own QTRY_ macros report to QTestLib and return
// silently under GoogleTest, so a test that timed out would still pass: never use them here.
#define TSM_TRY_VERIFY(expr, timeout_ms)                                                           \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(expr); },                           \
                                ::tsm::test::patient_wait_ms(timeout_ms)))                         \
        << "still false after " << ::tsm::test::patient_wait_ms(timeout_ms) << " ms: " #expr

#define TSM_TRY_COMPARE(actual, expected, timeout_ms)                                              \
    do {                                                                                           \
        (void)QTest::qWaitFor([&] { return (actual) == (expected); }, ::tsm::test::patient_wait_ms(timeout_ms)); \
        ASSERT_EQ(actual, expected) << "after " << ::tsm::test::patient_wait_ms(timeout_ms) << " ms"; \
    } while (false)
