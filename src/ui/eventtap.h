#pragma once

#include <QObject>

#include <functional>
#include <utility>

// Calls back on the events of the objects it is installed on, and lets them
// pass on. Lives as long as its parent.
class EventTap : public QObject
{
public:
    EventTap(QObject* parent, std::function<void(QEvent*)> tap)
        : QObject(parent)
        , tap_(std::move(tap))
    { }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        tap_(event);
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(QEvent*)> tap_;
};
