#pragma once

#include <QLabel>
#include <QWidget>

namespace Ui {
class donate;
}

// The donate picture: any mouse button pressed on it opens the donation page
// in the browser. Shows the pointing hand.
class labelDonate : public QLabel
{
public:
    labelDonate();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// "Donate": the donate picture under "Donation options:". Opened from the
// main window's Help menu; hidden with the main window.
class donate : public QWidget
{
    Q_OBJECT

public:
    explicit donate(QWidget* parent = nullptr);
    ~donate() override;

    labelDonate* picture() const { return picture_; }

private:
    Ui::donate* ui;
    labelDonate* picture_;
};

// The one donate window, created at start-up.
extern donate* donateDialog;
