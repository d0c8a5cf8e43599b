#include "screenfit.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// A window without a size of its own in the smaller case: it still shows a
// few controls.
constexpr QSize smallest(240, 160);

// What a window manager adds around the window. Known once it has framed
// it; before that, a title bar and thin borders are allowed for.
QSize FrameOf(const QWidget* window)
{
    const QSize frame = window->frameGeometry().size() - window->geometry().size();
    if (window->isVisible() && (frame.width() > 0 || frame.height() > 0))
        return frame;
    const QStyle* style = window->style();
    const int border = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, window);
    return QSize(2 * border, 2 * border + style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window));
}

// The widgets under root that Tab reaches, in the order it reaches them.
// Moving widgets to another parent puts them at the end of the chain: the
// order is taken before and given back after.
QList<QWidget*> TabChain(QWidget* root)
{
    QList<QWidget*> chain;
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (root->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && !chain.contains(w))
            chain << w;
    }
    return chain;
}

void SetTabChain(const QList<QWidget*>& chain)
{
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

} // namespace

ScreenFit::ScreenFit(QWidget* window, QSize designSize)
    : QObject(window)
    , window_(window)
    , design_(designSize)
{
    window->installEventFilter(this);
    Fit();
}

void ScreenFit::SetDesignSize(QSize size)
{
    design_ = size;
    Fit();
}

void ScreenFit::Fit()
{
    QScreen* screen = window_->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize frame = FrameOf(window_);
    const QSize room = area.size() - frame;
    const bool fits = design_.width() <= room.width() && design_.height() <= room.height();
    // A size grip only where the window can be resized.
    if (auto* bar = window_->findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly))
        bar->setSizeGripEnabled(!fits);
    if (fits) {
        window_->setFixedSize(design_);
        return;
    }
    window_->setMinimumSize(smallest.boundedTo(design_));
    window_->setMaximumSize(design_);
    window_->resize(design_.boundedTo(room));
    if (!window_->isVisible())
        return; // placed when shown, within the screen
    // Moved back inside the area where the new size leaves it hanging out.
    const QRect outer = window_->frameGeometry();
    QPoint to = outer.topLeft();
    to.setX(std::max(area.left(), std::min(to.x(), area.right() + 1 - outer.width())));
    to.setY(std::max(area.top(), std::min(to.y(), area.bottom() + 1 - outer.height())));
    if (to != outer.topLeft())
        window_->move(to);
}

void ScreenFit::FollowScreen()
{
    QWindow* handle = window_->windowHandle();
    if (!handle || screen_ == handle->screen())
        return;
    if (!followingHandle_) {
        followingHandle_ = true;
        connect(handle, &QWindow::screenChanged, this, [this] { FollowScreen(); });
    }
    if (screen_)
        disconnect(screen_, nullptr, this, nullptr);
    screen_ = handle->screen();
    if (screen_)
        connect(screen_, &QScreen::availableGeometryChanged, this, &ScreenFit::Fit);
    Fit();
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && event->type() == QEvent::Show) {
        FollowScreen();
        Fit();
        // The window manager's frame is known once it has framed the window.
        QTimer::singleShot(250, this, &ScreenFit::Fit);
    }
    return QObject::eventFilter(watched, event);
}

QScrollArea* ScreenFit::ScrollingForm(QWidget* form)
{
    const QList<QWidget*> chain = TabChain(form);
    form->setMinimumSize(form->size());
    auto* area = new QScrollArea;
    area->setObjectName(form->objectName() + QStringLiteral("Scroll"));
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidgetResizable(true);
    area->setWidget(form);
    SetTabChain(chain);
    return area;
}

QWidget* ScreenFit::ScrollChildren(QWidget* window)
{
    const QList<QWidget*> chain = TabChain(window);
    auto* form = new QWidget;
    form->setObjectName(window->objectName() + QStringLiteral("Form"));
    form->resize(window->size());
    const QObjectList children = window->children();
    for (QObject* child : children) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget || widget->isWindow())
            continue;
        const QRect place = widget->geometry();
        const bool hidden = widget->isHidden();
        widget->setParent(form);
        widget->setGeometry(place);
        widget->setHidden(hidden);
    }
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ScrollingForm(form));
    SetTabChain(chain);
    return form;
}

ScreenFit* ScreenFit::ForChildren(QWidget* window)
{
    const QSize drawn = window->size();
    QWidget* form = ScrollChildren(window);
    auto* fit = new ScreenFit(window, drawn);
    fit->form_ = form;
    return fit;
}
