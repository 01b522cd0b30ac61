// ZelBrisko: recording control.
#include "app/zelbrisko.h"

// Recording is not built yet: its members below do nothing.
void ZelBrisko::selectAviInputFormat() {}
void ZelBrisko::updateRecordButton() {}
void ZelBrisko::adaptRingBufferSize() {}
void ZelBrisko::stopAviRecording() {}
void ZelBrisko::feedAviFrame(const KgrbImage&) {}
void ZelBrisko::on_mp_pushButton_recordavi_clicked() {}
void ZelBrisko::slotRecordAviSelected() {}
void ZelBrisko::slotRecordingDialogClosed() {}
