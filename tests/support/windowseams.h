#pragma once

// Stand-ins for the main window's seams (src/ui/windowseams.h) for the life
// of one object: a tray whose host the test switches on and off and clicks,
// notices and exits counted instead of shown and done. The defaults come back
// when the object goes.

#include "ui/tray/tray.h"
#include "ui/windowseams.h"

#include <QPointer>
#include <QStringList>

#include <functional>

// A tray that shows nothing: it keeps what the window set and asks host()
// whether a tray is there.
class FakeTray : public Tray
{
public:
    explicit FakeTray(std::function<bool()> host)
        : host_(std::move(host))
    { }

    void SetIcon(const QIcon& icon) override { icon_ = icon; }
    QIcon Icon() const override { return icon_; }
    void SetToolTip(const QString& text) override { toolTip = text; }
    void SetMenu(QMenu* m) override { menu = m; }
    void SetVisible(bool visible) override { visible_ = visible; }
    bool IsVisible() const override { return visible_; }
    Kind HostKind() const override { return host_() ? Kind::XEmbed : Kind::None; }

    // What the user does on the icon.
    void Click(QSystemTrayIcon::ActivationReason reason) { emit Activated(reason); }
    // A tray came or went: the test has changed what host() says.
    void TellHostChanged() { emit HostChanged(); }

    QString toolTip;
    QMenu* menu = nullptr;

private:
    std::function<bool()> host_;
    QIcon icon_;
    bool visible_ = false;
};

class WindowSeamsFixture
{
public:
    WindowSeamsFixture()
        : saved_(windowSeams())
    {
        WindowSeams& seams = windowSeams();
        seams.makeTray = [this] {
            auto made = std::make_unique<FakeTray>([this] { return trayHost; });
            tray = made.get();
            return made;
        };
        seams.notify = [this](const QString& title, const QString& text) { notices << title + ": " + text; };
        seams.exitProgram = [this] { ++exits; };
        seams.trayGraceMs = 0;
    }
    ~WindowSeamsFixture() { windowSeams() = saved_; }
    WindowSeamsFixture(const WindowSeamsFixture&) = delete;
    WindowSeamsFixture& operator=(const WindowSeamsFixture&) = delete;

    // The seams themselves, for a test that needs another stand-in.
    WindowSeams& Seams() { return windowSeams(); }

    // Whether a tray shows the icons of trays made here; may change at any
    // time (say so with tray->TellHostChanged()).
    bool trayHost = true;
    int exits = 0;
    QStringList notices;
    // The last tray made (the window owns it).
    QPointer<FakeTray> tray;

private:
    WindowSeams saved_;
};
