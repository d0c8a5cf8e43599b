#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>

class QScreen;
class QScrollArea;
class QWidget;

// The windows' controls sit at fixed places, drawn for a screen at scale 1.
// A window keeps its drawn size, fixed, on every screen where that fits the
// available area (the screen less its panels). Where it does not (a scale
// factor of 2 on 1920 x 1080 makes a 960 x 540 screen; a 1366 x 768 laptop
// at 125 % is 1093 x 614) it takes the room there is, can be resized up to
// its drawn size, and its controls scroll. It follows its screen: moved to
// another one, or when the screen's size or panels change.
class ScreenFit : public QObject
{
public:
    // Starts keeping window (a top-level) fitted; designSize is its drawn
    // size. Owned by the window.
    ScreenFit(QWidget* window, QSize designSize);

    // The drawn size changed (a line shown below the controls).
    void SetDesignSize(QSize size);
    // Fits the window to its screen now (also done whenever it is shown).
    void Fit();

    // Puts form, whose children are placed by hand, into a scroll area and
    // returns that, for the caller to put where form was. The form keeps its
    // present size as its least: a larger area shows it whole, a smaller one
    // scrolls it. The area takes no focus of its own and draws no frame.
    static QScrollArea* ScrollingForm(QWidget* form);
    // For a window without a layout: moves its child widgets (at their
    // places) onto a new form that scrolls inside it, and returns the form.
    static QWidget* ScrollChildren(QWidget* window);
    // Both for such a window, its present size being the drawn one: its
    // children scroll, and it is kept fitted. Form() holds the children.
    static ScreenFit* ForChildren(QWidget* window);
    QWidget* Form() const { return form_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FollowScreen();

    QWidget* window_;
    QWidget* form_ = nullptr;
    QSize design_;
    QPointer<QScreen> screen_;
    bool followingHandle_ = false;
};
