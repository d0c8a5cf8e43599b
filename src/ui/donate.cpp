/*
 * A window showing one clickable picture that opens the donation page in the browser. The window
 * owns the generated form and places the picture on it by hand, then runs ScreenFit::ForChildren
 * over its children.
 */
#include "donate.h"

#include "ui_donate.h"

#include "screenfit.h"
#include "update/urls.h"

#include <QDesktopServices>
#include <QPixmap>
#include <QShortcut>

donate* donateDialog = nullptr;

labelDonate::labelDonate()
{
    setPixmap(QPixmap(QStringLiteral(":/btn_donateCC_LG.gif")));
    setFixedSize(147, 47);
    setCursor(Qt::PointingHandCursor);
}

void labelDonate::mousePressEvent(QMouseEvent*)
{
    QDesktopServices::openUrl(DonationPageUrl());
}

donate::donate(QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::donate)
    , picture_(new labelDonate())
{
    ui->setupUi(this);
    // The label is made without a parent, so it is adopted here. The window then deletes it with
    // its children, and since it is added after setupUi it is drawn above the form's widgets.
    picture_->setParent(this);
    picture_->move(130, 50);
    ScreenFit::ForChildren(this);
    // Escape closes it, as the title bar's button does.
    connect(new QShortcut(QKeySequence::Cancel, this), &QShortcut::activated, this, &QWidget::close);
}

donate::~donate()
{
    // ui is a plain object, not a QObject child, so only this delete frees it.
    delete ui;
}
