#pragma once

// Waiting in tests for something another process does (mutter, colord, an
// X server), with Qt's events served meanwhile.

#include <QElapsedTimer>
#include <QTest>

#include <functional>

// True once condition holds; false when timeoutMs passed first.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(50);
    }
    return true;
}
