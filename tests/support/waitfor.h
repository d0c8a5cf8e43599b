#pragma once

// Waiting in tests for something another process does (mutter, colord, an
// X server), with Qt's events served meanwhile.

#include <QTest>

#include <functional>

// True once condition holds; false when timeoutMs passed first.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}
