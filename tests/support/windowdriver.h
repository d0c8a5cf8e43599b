#pragma once

// The main window as the window tests drive it: made and shown, its widgets
// found by name (a missing one ends the test program), rows selected as a
// user clicks them. A test class takes it as a second base beside QObject.

#include "ui/mainwindow.h"

#include <QAction>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>

#include <memory>

class WindowDriver
{
protected:
    std::unique_ptr<MainWindow> window;

    template <typename T> T* W(const char* name) const
    {
        T* widget = window->findChild<T*>(QLatin1String(name));
        if (!widget)
            qFatal("no widget %s", name);
        return widget;
    }
    QListWidget* List(const char* name) const { return W<QListWidget>(name); }
    QPushButton* Button(const char* name) const { return W<QPushButton>(name); }
    QAction* ActionStart() const { return W<QAction>("actionStart"); }
    bool Shown(const char* name) const { return !W<QWidget>(name)->isHidden(); }

    void Open(const QStringList& arguments = {})
    {
        window = std::make_unique<MainWindow>(arguments);
        window->show();
    }

    // Selects monitor, resolution and mode rows as a user clicks them.
    void Select(int monitor, int resolution = -1, int mode = -1)
    {
        List("listWidgetMon")->setCurrentRow(monitor);
        if (resolution >= 0)
            List("listWidgetRes")->setCurrentRow(resolution);
        if (mode >= 0)
            List("listWidgetMode")->setCurrentRow(mode);
    }
};
