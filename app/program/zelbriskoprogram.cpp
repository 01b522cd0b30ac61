// The program: the system side first (the kernel's plug-and-play manager with zelusb loaded on it,
// and, when ZELBART_SIM_USB names products such as "0x0B12,0xFC12", a USB bus with those simulated
// cameras, which keep their memories in the user's state folder), then the application. The
// application's library links neither the driver nor the simulation: only this file does.
#include "app/program/zelbriskoprogram.h"

#include "app/zelbriskomain.h"
#include "app/zelbriskoquitrequest.h"
#include "driver/zelusb.h"
#include "foundation/log/kulog.h"
#include "image/kipconversionbands.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/kernel/wdm.h"
#include "sim/simusbbus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: zelbrisko [-h | --help] [Qt options]\n"
    "The laboratory for Zelbart's industrial cameras: finds the cameras, shows the live images of\n"
    "each sensor port, edits every camera setting, stores configurations, records AVI videos and\n"
    "saves PNG snapshots. bash scripts/run starts it with simulated cameras.\n"
    "  -h, --help  this text\n"
    "Other arguments are Qt's (such as -platform NAME). Environment:\n"
    "  ZELBART_SIM_USB=LIST             plugs simulated USB cameras of these product ids\n"
    "                                   (\"0x0B12,0xFC12\"); each keeps its memory (its stored\n"
    "                                   configurations) in ${XDG_STATE_HOME:-~/.local/state}/zelbart/\n"
    "                                   simulated-usb/usb-<product id>-<serial>.eeprom\n"
    "  ZELBART_SIM_USB_FRESH=1          those cameras start with factory-fresh memories instead\n"
    "  ZELBART_PATHS_FPGAPROGRAMFILES1=DIR  the design files of the simulated FPGA cameras\n"
    "  ZELBART_PATHS_KGRBDEVICEINI=FILE the kinds of devices looked for (SUPPORT_ETH_B = 1: Ethernet)\n"
    "  ZELBART_ETH_DISCOVERY=\"bind=ADDR;target=ADDR:PORT\"  where Ethernet discovery asks\n"
    "  ZELBART_LIBRARY_PATH=DIRS        the folders of the display libraries bound on demand\n"
    "  ZELBART_REGISTRY_DIR=DIR         the folder of the settings files\n";

bool factoryFresh()
{
    const char* fresh = std::getenv("ZELBART_SIM_USB_FRESH");
    return fresh && *fresh && std::strcmp(fresh, "0") != 0;
}

// Runs an end when it goes, on every way out of the scope that holds it.
class AtLeaving
{
public:
    explicit AtLeaving(void (*end)()) : m_end(end) {}
    ~AtLeaving() { m_end(); }
    AtLeaving(const AtLeaving&) = delete;
    AtLeaving& operator=(const AtLeaving&) = delete;

private:
    void (*m_end)();
};

void endLogFlusher()
{
    if (KuLog* log = KuLog::get())
        log->endFlusher();
}

int runProgram(int argc, char** argv)
{
    platform::PnpManager pnp;
    if (zelusb::loadDriver(pnp) != platform::STATUS_SUCCESS)
        std::fputs("zelbrisko: the USB driver did not load\n", stderr);
    std::unique_ptr<sim::SimUsbBus> simulatedUsb;
    // a signal that came already ends the run as soon as it can: no cameras to plug
    if (const char* products = std::getenv("ZELBART_SIM_USB");
        products && *products && !zelBriskoSignals::quitRequested()) {
        try {
            simulatedUsb = std::make_unique<sim::SimUsbBus>(pnp);
            if (const auto folder = sim::SimUsbBus::memoryFolder())
                simulatedUsb->keepMemories(*folder, factoryFresh());
            // as a user sees them: the scene at the sensor's frame period
            simulatedUsb->plugProducts(products);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelbrisko: ZELBART_SIM_USB: %s\n", e.what());
        }
    }
    // What the bus said of the cameras' memories before the log began goes to the log too.
    const std::vector<std::string> notes = simulatedUsb ? simulatedUsb->takeMemoryNotes() : std::vector<std::string>();
    // Cameras that another run holds (listed busy): its window is likely where this one's opens.
    const bool besideAnotherRun = simulatedUsb && simulatedUsb->camerasInUseElsewhere() > 0;
    // The end begins as the application returns, before the bus goes (its cameras unplugged) and
    // then the manager.
    const zelBriskoSignals::EndBeginsAfter endBegins;
    return zelBriskoMain(argc, argv, notes, besideAnotherRun);
}

} // namespace

int zelBriskoProgram(int argc, char** argv)
{
    // SIGTERM and SIGINT from the first step to the return (app/zelbriskoquitrequest.h): the last
    // object to go.
    const zelBriskoSignals::ProgramScope quitSignals;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // The threads the libraries keep for the life of the process end when the program leaves,
    // after the devices, the cameras and the window, in the reverse order of these objects: the
    // kernel's, the image conversion workers', and last the log's flusher, since the others may
    // log (the leak check at exit stops every thread of the process, and one of ours still running
    // or ending then may make it fail).
    const AtLeaving logFlusherEnd(&endLogFlusher);
    const AtLeaving conversionWorkersEnd(&KipImageConverterFunctions::endConversionWorkers);
    const platform::SystemThreadsEnd systemThreadsEnd;
    // An exception that left the program would end the process without unwinding: caught here,
    // the system side goes and the threads are joined as on the usual way out.
    try {
        return runProgram(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelbrisko: %s\n", e.what());
    } catch (...) {
        std::fputs("zelbrisko: unknown exception\n", stderr);
    }
    zelBriskoSignals::beginEnd();
    return 1;
}
