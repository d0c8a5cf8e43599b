#pragma once

#include <QGroupBox>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSpinBox;
class QTimeEdit;

// The settings window's "Night light" section: on or off, when (always, from
// a clock time to another, sunset to sunrise at a typed place), the night's
// temperature and the fade at each end. It edits NightSettings the way the
// window edits the rest: the controls are pending until Apply. Where the
// desktop applies the profile, the section is shown disabled with a line
// saying why.
class NightLightSection : public QGroupBox
{
    Q_OBJECT

public:
    explicit NightLightSection(QWidget* parent);

    // Fills the controls from NightSettings.
    void Load();
    // A control differs from NightSettings.
    bool Differs() const;
    // Copies the controls into NightSettings, logs each key that changed and
    // hands the new schedule to the night light. False when nothing changed.
    bool Apply();
    // Its controls in reading order, for the window's tab order.
    QList<QWidget*> TabOrder() const;

signals:
    void Edited();

private:
    void ShowKind();

    QCheckBox* enabled_;
    QComboBox* kind_;
    QLabel* lblFrom_;
    QTimeEdit* from_;
    QLabel* lblTo_;
    QTimeEdit* to_;
    QLabel* lblLatitude_;
    QDoubleSpinBox* latitude_;
    QLabel* lblLongitude_;
    QDoubleSpinBox* longitude_;
    QSpinBox* temperature_;
    QSpinBox* fade_;
    bool loading_ = false;
};
