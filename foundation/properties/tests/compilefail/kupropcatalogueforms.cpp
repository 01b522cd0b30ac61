// Compiled alone, once per case, by CTest: case 0 builds forms the catalogue names and must
// compile; every other case builds one form it does not name and must not.
#include "foundation/properties/kuproperty.h"

void build()
{
#if ZEL_CASE == 0
    KuProperty<PROPID_CAM_AUTO_PIXEL_CLOCK_B> autoClock(false);
    KuProperty<PROPID_CAM_AUTO_PIXEL_CLOCK_B> autoClockCopy(autoClock);
    KuProperty<PROPID_CAM_TRIGGER_TIMEOUT_F> timeout(5000.0f, 5000.0f, 0.0f, 1800000.0f, 1000.0f, true);
    KuProperty<PROPID_CAM_HIDYN_AUTO_RATIO2_I> ratio(0);
    (void)autoClockCopy;
    (void)timeout;
    (void)ratio;
#elif ZEL_CASE == 1
    // The automatic pixel clock has no full form.
    KuProperty<PROPID_CAM_AUTO_PIXEL_CLOCK_B> autoClock(false, false, false, true, true, true);
    (void)autoClock;
#elif ZEL_CASE == 2
    // The trigger timeout has no single-value form.
    KuProperty<PROPID_CAM_TRIGGER_TIMEOUT_F> timeout(5000.0f);
    (void)timeout;
#elif ZEL_CASE == 3
    // A registered-only id has no class at all.
    KuProperty<PROPID_CAM_HIDYN_AUTO_RATIO1_I>* ratio = nullptr;
    (void)ratio;
#else
#error "unknown case"
#endif
}
