#pragma once
// KqtCodecChooser: the compressor chooser of the video compressors as a Qt dialog. The compressor
// chooser of the AVI writer (selectCodecDialog) asks it while it is installed: a modal dialog with
// the request's title ("Select Codec"), the list of compressors ("Full Frames (Uncompressed)"
// first), a quality slider for the compressors that take a quality, and ok / cancel.
//
// The parent the chooser's caller passes is taken as the dialog's parent only when it is a widget
// of this application; anything else gives a dialog without parent. GUI thread only.

#include "platform/vfw/vfw.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QSlider;

class KqtCodecChooser : public QDialog
{
    Q_OBJECT

public:
    // Lists the request's choices and preselects its handler (else the first line) and quality.
    KqtCodecChooser(const platform::CompressorChooserRequest& fcr_request, QWidget* fp_parent = nullptr);
    ~KqtCodecChooser() override;

    // Runs the dialog modally for the request; true when the user confirmed, with the request's
    // handler and quality set to the choice (the quality only when the user moved the slider of a
    // compressor that takes one).
    static bool present(platform::CompressorChooserRequest& fr_request);

    // Installs present as the chooser of the video compressors while it lives, and puts the
    // previous chooser back when it ends.
    class Installation
    {
    public:
        Installation();
        ~Installation();
        Installation(const Installation&) = delete;
        Installation& operator=(const Installation&) = delete;

    private:
        platform::CompressorChooserPresenter m_previous;
    };

private slots:
    void slotCompressorChanged(int f_index);
    void slotQualityChanged(int f_value);

private:
    platform::CompressorChooserRequest m_request;
    QComboBox* mp_comboBox_compressor = nullptr;
    QLabel* mp_textLabel_quality = nullptr;
    QSlider* mp_slider_quality = nullptr;
    QLabel* mp_textLabel_quality_out = nullptr;
    bool m_qualityMoved = false;
};
