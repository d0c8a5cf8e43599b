/*
 * A group box of hand-placed controls that edit the night-light fields of NightSettings. Load
 * copies the settings into the controls with loading_ set, so those changes do not emit Edited; a
 * change made by the user does. Differs compares the controls with the settings in stored units
 * (minutes of the day, ten-thousandths of a degree). Apply writes those units back, logs each
 * changed line of NightSettingsText and calls NightLight's TakeSettings. The time rows and the
 * latitude and longitude rows share the same positions, and ShowKind shows the pair that the
 * chosen schedule uses.
 */
#include "nightlightsection.h"

#include "nightlightmenu.h"

#include "core/activitylog.h"
#include "display/display.h"
#include "night/nightlight.h"
#include "settings/appsettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>
#include <QTime>
#include <QTimeEdit>

#include <cmath>

namespace {

// Minutes since midnight to a time, for example 1290 gives 21:30.
QTime TimeOf(int minute)
{
    return QTime(minute / 60, minute % 60);
}

// The inverse of TimeOf. Seconds are ignored, and the HH:mm format gives no way to set them.
int MinuteOf(const QTime& time)
{
    return time.hour() * 60 + time.minute();
}

// Degrees to the stored integer, for example 52.5201 gives 525201. Rounding to the nearest value,
// not truncating, makes a value loaded as n/10000 convert back to n, so Differs sees no change
// that was not made.
int TenThousandths(double degrees)
{
    return static_cast<int>(std::lround(degrees * 10000.0));
}

} // namespace

NightLightSection::NightLightSection(QWidget* parent)
    : QGroupBox(QStringLiteral("Night light"), parent)
{
    setObjectName(QStringLiteral("grpNightLight"));
    // Placed by hand, as the rest of the window.
    const auto place = [this](QWidget* w, int x, int y, int width, int height, const char* name) {
        // Each control is created without a parent and adopted here, so the group box owns and
        // deletes it.
        w->setParent(this);
        w->setGeometry(x, y, width, height);
        w->setObjectName(QLatin1String(name));
        return w;
    };
    enabled_ = new QCheckBox(QStringLiteral("Warm the screens at night"));
    place(enabled_, 10, 20, 230, 22, "chkNightLight");
    auto* lblKind = new QLabel(QStringLiteral("When:"));
    place(lblKind, 10, 48, 95, 20, "lblNightSchedule");
    kind_ = new QComboBox;
    // The item order is the schedule's stored value: currentIndex is compared with
    // NightSchedule::Times and NightSchedule::Sun and saved as nightLightSchedule.
    kind_->addItem(QStringLiteral("Always"));
    kind_->addItem(QStringLiteral("From - to"));
    kind_->addItem(QStringLiteral("Sunset to sunrise"));
    place(kind_, 110, 48, 130, 22, "cmbNightSchedule");
    lblFrom_ = new QLabel(QStringLiteral("From:"));
    place(lblFrom_, 10, 78, 95, 20, "lblNightFrom");
    from_ = new QTimeEdit;
    from_->setDisplayFormat(QStringLiteral("HH:mm"));
    place(from_, 110, 78, 80, 22, "timeNightFrom");
    lblTo_ = new QLabel(QStringLiteral("To:"));
    place(lblTo_, 10, 106, 95, 20, "lblNightTo");
    to_ = new QTimeEdit;
    to_->setDisplayFormat(QStringLiteral("HH:mm"));
    place(to_, 110, 106, 80, 22, "timeNightTo");
    // The place shares the rows of the times: one or the other is shown.
    const auto degrees = [&](double limit, const char* tip, int y, const char* name) {
        auto* box = new QDoubleSpinBox;
        // Symmetric range: ±90 for latitude, ±180 for longitude, with four decimals to match the
        // ten-thousandths in which they are stored.
        box->setRange(-limit, limit);
        box->setDecimals(4);
        box->setSuffix(QStringLiteral(" °"));
        box->setToolTip(QLatin1String(tip));
        place(box, 110, y, 110, 22, name);
        return box;
    };
    lblLatitude_ = new QLabel(QStringLiteral("Latitude:"));
    place(lblLatitude_, 10, 78, 95, 20, "lblNightLatitude");
    latitude_ = degrees(90.0, "Degrees north; south is negative.", 78, "spnNightLatitude");
    lblLongitude_ = new QLabel(QStringLiteral("Longitude:"));
    place(lblLongitude_, 10, 106, 95, 20, "lblNightLongitude");
    longitude_ = degrees(180.0, "Degrees east; west is negative.", 106, "spnNightLongitude");
    auto* lblTemperature = new QLabel(QStringLiteral("Temperature:"));
    place(lblTemperature, 10, 136, 95, 20, "lblNightTemperature");
    temperature_ = new QSpinBox;
    // Kelvin from 1000 to 6500, stepping by 100.
    temperature_->setRange(1000, 6500);
    temperature_->setSingleStep(100);
    temperature_->setSuffix(QStringLiteral(" K"));
    place(temperature_, 110, 136, 80, 22, "spnNightTemperature");
    auto* lblFade = new QLabel(QStringLiteral("Fade:"));
    place(lblFade, 10, 164, 95, 20, "lblNightFade");
    fade_ = new QSpinBox;
    // Zero to 180 minutes.
    fade_->setRange(0, 180);
    fade_->setSuffix(QStringLiteral(" min"));
    fade_->setToolTip(QStringLiteral("How long the change takes at dusk and at dawn."));
    place(fade_, 110, 164, 80, 22, "spnNightFade");
    auto* note = new QLabel;
    note->setWordWrap(true);
    place(note, 10, 196, 230, 64, "lblNightNote");
    // The controls are disabled here but still filled by Load, so the section shows the stored
    // values and cannot change them.
    if (ActiveDisplay().LoadsProfilesItself()) {
        note->setText(NightLightMenu::DesktopOwnsText());
        for (QWidget* w :
             { static_cast<QWidget*>(enabled_), static_cast<QWidget*>(kind_), static_cast<QWidget*>(from_),
               static_cast<QWidget*>(to_), static_cast<QWidget*>(latitude_), static_cast<QWidget*>(longitude_),
               static_cast<QWidget*>(temperature_), static_cast<QWidget*>(fade_) })
            w->setEnabled(false);
    } else {
        note->setText(QStringLiteral("Warms the calibration of every monitor; a monitor can be kept out in its "
                                     "association editor."));
    }

    // loading_ is true only inside Load, so values set there do not count as edits.
    const auto edited = [this] {
        if (!loading_)
            emit Edited();
    };
    connect(enabled_, &QCheckBox::toggled, this, edited);
    // A schedule change first swaps the visible rows, then reports the edit.
    connect(kind_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, edited] {
        ShowKind();
        edited();
    });
    connect(from_, &QTimeEdit::timeChanged, this, edited);
    connect(to_, &QTimeEdit::timeChanged, this, edited);
    connect(latitude_, qOverload<double>(&QDoubleSpinBox::valueChanged), this, edited);
    connect(longitude_, qOverload<double>(&QDoubleSpinBox::valueChanged), this, edited);
    connect(temperature_, qOverload<int>(&QSpinBox::valueChanged), this, edited);
    connect(fade_, qOverload<int>(&QSpinBox::valueChanged), this, edited);
    Load();
}

// The editing controls from top to bottom, without labels. Both the From/To pair and the
// Latitude/Longitude pair are listed, whichever is shown.
QList<QWidget*> NightLightSection::TabOrder() const
{
    return { enabled_, kind_, from_, to_, latitude_, longitude_, temperature_, fade_ };
}

// Any schedule other than Times or Sun hides both pairs.
void NightLightSection::ShowKind()
{
    const bool times = kind_->currentIndex() == NightSchedule::Times;
    const bool sun = kind_->currentIndex() == NightSchedule::Sun;
    for (QWidget* w : { static_cast<QWidget*>(lblFrom_), static_cast<QWidget*>(from_), static_cast<QWidget*>(lblTo_),
                        static_cast<QWidget*>(to_) })
        w->setVisible(times);
    for (QWidget* w : { static_cast<QWidget*>(lblLatitude_), static_cast<QWidget*>(latitude_),
                        static_cast<QWidget*>(lblLongitude_), static_cast<QWidget*>(longitude_) })
        w->setVisible(sun);
}

// Latitude and longitude come from ten-thousandths of a degree, so 525201 shows as 52.5201 °.
void NightLightSection::Load()
{
    loading_ = true;
    enabled_->setChecked(NightSettings.nightLight);
    kind_->setCurrentIndex(NightSettings.nightLightSchedule);
    from_->setTime(TimeOf(NightSettings.nightLightFrom));
    to_->setTime(TimeOf(NightSettings.nightLightTo));
    latitude_->setValue(NightSettings.nightLightLatitude / 10000.0);
    longitude_->setValue(NightSettings.nightLightLongitude / 10000.0);
    temperature_->setValue(NightSettings.nightLightTemperature);
    fade_->setValue(NightSettings.nightLightFade);
    // Called directly because setCurrentIndex emits no change when the index is already current,
    // and the rows would then keep their old visibility.
    ShowKind();
    loading_ = false;
}

bool NightLightSection::Differs() const
{
    // Each control is converted to the unit Apply stores before comparing, so this answers exactly
    // whether Apply would write something new.
    return enabled_->isChecked() != NightSettings.nightLight
        || kind_->currentIndex() != NightSettings.nightLightSchedule
        || MinuteOf(from_->time()) != NightSettings.nightLightFrom
        || MinuteOf(to_->time()) != NightSettings.nightLightTo
        || TenThousandths(latitude_->value()) != NightSettings.nightLightLatitude
        || TenThousandths(longitude_->value()) != NightSettings.nightLightLongitude
        || temperature_->value() != NightSettings.nightLightTemperature
        || fade_->value() != NightSettings.nightLightFade;
}

bool NightLightSection::Apply()
{
    // Nothing differs: nothing is written or logged, and the call returns false.
    if (!Differs())
        return false;
    // The settings text before the change, compared line by line with the text after it.
    const QByteArray before = NightSettingsText();
    NightSettings.nightLight = enabled_->isChecked();
    NightSettings.nightLightSchedule = kind_->currentIndex();
    NightSettings.nightLightFrom = MinuteOf(from_->time());
    NightSettings.nightLightTo = MinuteOf(to_->time());
    NightSettings.nightLightLatitude = TenThousandths(latitude_->value());
    NightSettings.nightLightLongitude = TenThousandths(longitude_->value());
    NightSettings.nightLightTemperature = temperature_->value();
    NightSettings.nightLightFade = fade_->value();
    // The lines that changed, as the rest of the window logs its keys.
    const QList<QByteArray> old = before.split('\n');
    const QList<QByteArray> now = NightSettingsText().split('\n');
    // Lines are matched by position. A line is logged when the old line at the same index differs
    // or does not exist.
    for (int i = 0; i < now.size(); ++i) {
        if (i >= old.size() || old[i] != now[i]) {
            LogEvent log;
            log << now[i] << "\n" << Flush;
        }
    }
    // Called once, after every field has been written and logged.
    NightLight::Instance().TakeSettings();
    return true;
}
