#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace Ui {
class UpdateDialog;
}

// "A new update to Rampkeeper is available": opens the download page (and
// puts the program away in the tray), reminds again in 24 hours, or switches
// the update check off. Not modal; hidden until the update check shows it.
class UpdateDialog : public QWidget
{
    Q_OBJECT

public:
    explicit UpdateDialog(QWidget* parent = nullptr);
    ~UpdateDialog() override;

    // A window "Yes" hides when it is visible (the settings and donate
    // windows), unless keepShown says otherwise at that moment.
    void AddSideWindow(QWidget* window, std::function<bool()> keepShown = {});

signals:
    // "Yes": the program goes to the tray while the user downloads, where
    // the tray icon can bring it back (start-up joins this to the main
    // window).
    void PutAwayRequested();

public slots:
    void on_btnYes_pressed();
    void on_btnRemindMeLater_pressed();
    void on_btnNeverRemindMeAgain_pressed();

private:
    struct SideWindow
    {
        QPointer<QWidget> window;
        std::function<bool()> keepShown;
    };

    Ui::UpdateDialog* ui;
    QList<SideWindow> sideWindows_;
};

// The one update dialog, created at start-up.
extern UpdateDialog* updateDialog;
