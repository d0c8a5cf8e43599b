#pragma once

// Answers the context menu the next command opens, and the question it then
// asks, as a user would.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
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

// A question (a message box) the next command asks: its words and buttons,
// and the button to press, by its text ("" presses Escape).
struct QuestionAnswer
{
    QString title;
    QString text; // the question and its details, one after the other
    QStringList buttons;
    bool asked = false;
    bool done = false; // stopped looking (answered, or none asked in time)
};

inline std::shared_ptr<QuestionAnswer> AnswerNextQuestion(const QString& button)
{
    auto result = std::make_shared<QuestionAnswer>();
    auto* timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box && clock->elapsed() < 2000)
            return;
        timer->stop();
        timer->deleteLater();
        result->done = true;
        if (!box)
            return;
        result->asked = true;
        result->title = box->windowTitle();
        result->text = box->text() + "\n" + box->informativeText();
        for (QAbstractButton* b : box->buttons())
            result->buttons << b->text();
        for (QAbstractButton* b : box->buttons()) {
            if (!button.isEmpty() && b->text() == button) {
                b->click();
                return;
            }
        }
        QTest::keyClick(box, Qt::Key_Escape);
    });
    timer->start(10);
    return result;
}
