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

#include <functional>
#include <memory>

// A context menu opened by the next command: what it offered, and the entry
// to choose ("" closes it without a choice).
struct MenuChoice
{
    QStringList offered;
    bool opened = false;
    bool done = false; // stopped looking (chosen, or none opened in time)
};

// Looks on the event loop for the widget find() gives, for up to waitMs,
// then calls act with it (null when none came).
template <typename Widget>
void WhenItComes(const std::function<Widget*()>& find, int waitMs, const std::function<void(Widget*)>& act)
{
    auto* timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        Widget* widget = find();
        if (!widget && clock->elapsed() < waitMs)
            return;
        timer->stop();
        timer->deleteLater();
        act(widget);
    });
    timer->start(10);
}

inline std::shared_ptr<MenuChoice> ChooseInNextMenu(const QString& entry)
{
    auto result = std::make_shared<MenuChoice>();
    const std::function<QMenu*()> find = [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); };
    WhenItComes<QMenu>(find, 1000, [=](QMenu* menu) {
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
    const std::function<QMessageBox*()> find
        = [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); };
    WhenItComes<QMessageBox>(find, 2000, [=](QMessageBox* box) {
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
    return result;
}
