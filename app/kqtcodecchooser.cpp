/*
 * Shows a modal Qt dialog that lets the user pick one compressor from a request's choices and, for
 * compressors that take a quality, set that quality on a slider. The constructor fills the combo
 * box from the choices, preselects the request's handler or else the first line, and sets the
 * slider from the request's quality. The two slots keep the quality controls' enabled state and
 * the shown number in step with the user's input. present builds and runs the dialog, then writes
 * the chosen handler back, and the quality only after the slider was moved. Installation puts
 * present in as the platform's chooser for its lifetime and restores the previous one.
 */
#include "app/kqtcodecchooser.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Quality on the slider in hundredths of the compressor's range 0 ... 10000.
constexpr int kQualityUnit = 100;
// Shown for a compressor whose quality is left at its own default.
constexpr int kShownDefaultQuality = 75;

// The widget the caller named, when it is one of this application's widgets.
QWidget* knownWidget(void* fp_parent)
{
    if (!fp_parent)
        return nullptr;
    // The caller's pointer is matched against every live widget, so a pointer that is not one of
    // them is never cast to QWidget and gives a dialog without parent.
    const QWidgetList widgets = QApplication::allWidgets();
    for (QWidget* widget : widgets) {
        if (static_cast<void*>(widget) == fp_parent)
            return widget;
    }
    return nullptr;
}

} // namespace

KqtCodecChooser::KqtCodecChooser(const platform::CompressorChooserRequest& fcr_request, QWidget* fp_parent)
    : QDialog(fp_parent), m_request(fcr_request)
{
    setObjectName(QStringLiteral("KqtCodecChooser"));
    setWindowTitle(QString::fromStdString(m_request.title));
    setModal(true);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(tr("Compressor:"), this), 0, 0);
    mp_comboBox_compressor = new QComboBox(this);
    mp_comboBox_compressor->setObjectName(QStringLiteral("mp_comboBox_compressor"));
    for (const platform::CompressorChoice& choice : m_request.choices)
        mp_comboBox_compressor->addItem(QString::fromStdString(choice.description), uint(choice.fccHandler));
    grid->addWidget(mp_comboBox_compressor, 0, 1, 1, 2);

    mp_textLabel_quality = new QLabel(tr("Compression Quality:"), this);
    grid->addWidget(mp_textLabel_quality, 1, 0);
    mp_slider_quality = new QSlider(Qt::Horizontal, this);
    mp_slider_quality->setObjectName(QStringLiteral("mp_slider_quality"));
    mp_slider_quality->setRange(0, platform::ICQUALITY_HIGH / kQualityUnit);
    // A negative quality means the compressor keeps its own default, and the slider shows
    // kShownDefaultQuality instead.
    const bool hasQuality = m_request.quality >= 0;
    // The quality is clamped to the top before the division, which truncates: 6550 shows as 65,
    // and present later writes it back as 6500.
    mp_slider_quality->setValue(hasQuality ? std::min<int>(m_request.quality, platform::ICQUALITY_HIGH) / kQualityUnit
                                           : kShownDefaultQuality);
    grid->addWidget(mp_slider_quality, 1, 1);
    mp_textLabel_quality_out = new QLabel(this);
    mp_textLabel_quality_out->setObjectName(QStringLiteral("mp_textLabel_quality_out"));
    // Reserving the width of "100" keeps the label from resizing as the value grows from two to
    // three digits.
    mp_textLabel_quality_out->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("100")));
    mp_textLabel_quality_out->setNum(mp_slider_quality->value());
    grid->addWidget(mp_textLabel_quality_out, 1, 2);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("mp_buttonBox"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* top = new QVBoxLayout(this);
    top->addLayout(grid);
    top->addWidget(buttons);

    const int preselected = mp_comboBox_compressor->findData(uint(m_request.fccHandler));
    // findData gives -1 for a handler not in the list, and max turns that into the first line.
    mp_comboBox_compressor->setCurrentIndex(std::max(preselected, 0));
    // Run once by hand because the signal is connected only afterwards; connecting the slider
    // after setValue also keeps m_qualityMoved false until the user moves it.
    slotCompressorChanged(mp_comboBox_compressor->currentIndex());
    connect(mp_comboBox_compressor, &QComboBox::currentIndexChanged, this, &KqtCodecChooser::slotCompressorChanged);
    connect(mp_slider_quality, &QSlider::valueChanged, this, &KqtCodecChooser::slotQualityChanged);
}

KqtCodecChooser::~KqtCodecChooser() = default;

void KqtCodecChooser::slotCompressorChanged(int f_index)
{
    // An index of -1, as an empty list gives, disables the quality controls.
    const bool quality = f_index >= 0 && size_t(f_index) < m_request.choices.size() &&
                         m_request.choices[size_t(f_index)].quality;
    mp_textLabel_quality->setEnabled(quality);
    mp_slider_quality->setEnabled(quality);
    mp_textLabel_quality_out->setEnabled(quality);
}

void KqtCodecChooser::slotQualityChanged(int f_value)
{
    // present writes a quality only when this is set, so the shown default of 75 never replaces a
    // compressor's own default.
    m_qualityMoved = true;
    mp_textLabel_quality_out->setNum(f_value);
}

bool KqtCodecChooser::present(platform::CompressorChooserRequest& fr_request)
{
    KqtCodecChooser dialog(fr_request, knownWidget(fr_request.parent));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const int index = dialog.mp_comboBox_compressor->currentIndex();
    // With no choices the index is -1, so even an accepted dialog returns false and leaves the
    // request unchanged.
    if (index < 0 || size_t(index) >= fr_request.choices.size())
        return false;
    const platform::CompressorChoice& choice = fr_request.choices[size_t(index)];
    fr_request.fccHandler = choice.fccHandler;
    if (choice.quality && dialog.m_qualityMoved)
        fr_request.quality = dialog.mp_slider_quality->value() * kQualityUnit;
    return true;
}

KqtCodecChooser::Installation::Installation()
    : m_previous(platform::setCompressorChooserPresenter(&KqtCodecChooser::present))
{
}

KqtCodecChooser::Installation::~Installation()
{
    // Copying is deleted, so the previous chooser is restored only once.
    platform::setCompressorChooserPresenter(std::move(m_previous));
}
