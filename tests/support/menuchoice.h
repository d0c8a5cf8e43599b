#pragma once

// Answers the context menu the next command opens, as a user would.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <memory>

// A context menu opened by the next command: what it offered, and the entry
// to choose ("" closes it without a choice).
struct MenuChoice
{
    QStringList offered;
    bool opened = false;
    bool done = false; // stopped looking (chosen, or none opened in time)
};

inline std::shared_ptr<MenuChoice> ChooseInNextMenu(const QString& entry)
{
    auto result = std::make_shared<MenuChoice>();
    auto* timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu && clock->elapsed() < 1000)
            return;
        timer->stop();
        timer->deleteLater();
        result->done = true;
        if (!menu)
            return;
        result->opened = true;
        for (QAction* action : menu->actions())
            result->offered << action->text();
        for (QAction* action : menu->actions()) {
            if (!entry.isEmpty() && action->text() == entry) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
        }
        QTest::keyClick(menu, Qt::Key_Escape);
    });
    timer->start(10);
    return result;
}
