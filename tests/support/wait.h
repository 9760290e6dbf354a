#pragma once

#include <QTest>
#include "tests/support/wait.h"
#include <gtest/gtest.h>

// Waits through the event loop until a condition holds, failing the GoogleTest case when it does
// not within the time. Qt's own QTRY_ macros report to QTestLib and return silently under
// GoogleTest, so a test that timed out would still pass: never use them here.
#define TSM_TRY_VERIFY(expr, timeout_ms)                                                           \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(expr); }, timeout_ms))              \
        << "still false after " << (timeout_ms) << " ms: " #expr

#define TSM_TRY_COMPARE(actual, expected, timeout_ms)                                              \
    do {                                                                                           \
        QTest::qWaitFor([&] { return (actual) == (expected); }, timeout_ms);                       \
        ASSERT_EQ(actual, expected) << "after " << (timeout_ms) << " ms";                          \
    } while (false)
