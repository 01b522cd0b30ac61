/*
 * Keeps an FpgaGrabEngine matching whatever design the FPGA runs. After each OUT transfer,
 * syncEngine compares the running design kind with the engine's, rebuilds the engine when they
 * differ (or on request), and hands it all 256 control registers. engineConfig derives ports,
 * footers and extra bytes from the design kind, the product and the grab set-up. DesignFileFolder
 * stands apart: a temporary folder filled with one product's design files and removed with the
 * object.
 */
#include "sim/fx2fpgagrabcamera.h"

#include "sim/fpgadesigns.h"
#include "sim/fpgaformatdecoder.h"
#include "sim/simusbbus.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

#include <stdlib.h>

namespace sim {

DesignFileFolder::DesignFileFolder(uint16_t productId)
{
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so pattern then holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "zelsim-designs-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("DesignFileFolder: cannot create a folder for the design files");
    m_path = pattern;
    SimUsbBus::writeDesignFiles(path(), {productId});
}

DesignFileFolder::~DesignFileFolder()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

Fx2FpgaGrabCamera::Fx2FpgaGrabCamera(const CameraSpec& spec) : Fx2FpgaGrabCamera(spec, tGrabSetup{}) {}

Fx2FpgaGrabCamera::Fx2FpgaGrabCamera(const CameraSpec& spec, const tGrabSetup& setup)
    : Fx2FpgaCamera(spec), m_setup(setup)
{
}

Fx2FpgaGrabCamera::~Fx2FpgaGrabCamera()
{
    std::lock_guard<std::mutex> g(m_engineLock);
    // Only this camera's reference is dropped; a pointer obtained from getEngine keeps the engine
    // alive.
    m_engine.reset();
}

std::shared_ptr<FpgaGrabEngine> Fx2FpgaGrabCamera::getEngine() const
{
    std::lock_guard<std::mutex> g(m_engineLock);
    return m_engine;
}

FpgaGrabEngine::tConfig Fx2FpgaGrabCamera::engineConfig(FpgaDesignKind kind) const
{
    const FpgaDesignModel::tLayout& layout = FpgaDesignModel::layoutOf(kind);
    FpgaGrabEngine::tConfig config;
    config.kind = layout.cameraKind;
    config.productId = m_spec.productId;
    config.triggerBlock = layout.triggerStrobeBlock;
    // Only the QKV design gets a kind-12 block; every other kind gets -1.
    config.kind12Block = kind == FpgaDesignKind::QKV ? layout.designBlock : -1;
    // Port ids run from 1: four ports for 0xFC00, three for 0x00F2, one otherwise.
    const uint32_t ports = m_spec.productId == 0xFC00 ? 4 : m_spec.productId == 0x00F2 ? 3 : 1;
    config.ports.clear();
    // the boards' MT9V022 and MT9V024 sensors: a region may read their whole array
    const bool mt9v022 = std::any_of(m_spec.chips.begin(), m_spec.chips.end(),
                                     [](const CameraSpec::tChip& c) { return c.kind == CameraSpec::tChip::MT9V022; });
    for (uint32_t id = 1; id <= ports; ++id) {
        config.ports.push_back({id, m_setup.width, m_setup.height, m_setup.bytesPerPixel});
        FpgaGrabEngine::tPort& port = config.ports.back();
        // A single MT9V022 anywhere on the board gives every port the MT9V022 array size.
        if (mt9v022) {
            port.arrayWidth = kMT9V022ArrayWidth;
            port.arrayHeight = kMT9V022ArrayHeight;
        }
    }
    // For example, GQX gets a kFooterBytes footer and no extra bytes, while WQZ_BMT gets no footer
    // and 1016 extra bytes per port.
    config.footerBytes = kind == FpgaDesignKind::GQX || kind == FpgaDesignKind::YDK ? FpgaGrabEngine::kFooterBytes : 0;
    config.extraBytesPerPort = kind == FpgaDesignKind::WQZ_FMT ? 82 : kind == FpgaDesignKind::WQZ_BMT ? 1016 : 0;
    config.runLength = m_setup.runLengthBytes > 0;
    config.runLengthBytes = m_setup.runLengthBytes;
    config.hostReadBytes = m_setup.hostReadBytes;
    config.hostChunkBytes = m_setup.hostChunkBytes;
    // The four low bits are set for 0xFC00, one per port; the mask is 0 on other boards.
    config.serialBusMask = m_spec.productId == 0xFC00 ? 0x0F : 0;
    return config;
}

void Fx2FpgaGrabCamera::onBulkOut(uint8_t endpointAddress)
{
    Fx2FpgaCamera::onBulkOut(endpointAddress);
    // This runs after the FPGA has taken the bytes, so a design load or register write they
    // carried is already visible.
    syncEngine();
}

void Fx2FpgaGrabCamera::setGrabSetup(const tGrabSetup& setup)
{
    {
        std::lock_guard<std::mutex> g(m_engineLock);
        // m_setup is written under the same lock that syncEngine holds while engineConfig reads
        // it.
        m_setup = setup;
    }
    // rebuild forces a new engine even for the same design, so the new geometry takes effect.
    syncEngine(true);
}

void Fx2FpgaGrabCamera::syncEngine(bool rebuild)
{
    // a halted or restarted design keeps its engine; a clear or another design replaces it
    const FpgaDesignKind kind = getFpga().getDesignKind();
    std::shared_ptr<FpgaGrabEngine> engine;
    FpgaGrabEngine::tConfig base;
    {
        std::lock_guard<std::mutex> g(m_engineLock);
        // Switching to NONE drops the engine and builds none.
        if (kind != m_engineKind || rebuild) {
            m_engine.reset();
            m_engineKind = kind;
            if (kind != FpgaDesignKind::NONE) {
                m_engine = std::make_shared<FpgaGrabEngine>(*this, getFpga(), engineConfig(kind));
                FpgaGrabEngine::tSensorSource source;
                // Without SCENE or pacedBySensor, the matching callback stays empty.
                if (m_spec.image == CameraSpec::eImage::SCENE)
                    source.light = [this](uint32_t port) { return sensorLight(port); };
                if (m_spec.pacedBySensor)
                    source.framePeriodNs = [this] { return sensorFramePeriodNs(); };
                m_engine->setSensorSource(std::move(source));
            }
        }
        // The pointer and base config are copied under the lock and used outside it; the copy
        // keeps the engine alive if another call replaces m_engine.
        engine = m_engine;
        if (engine)
            base = engineConfig(kind);
    }
    if (!engine)
        return;
    // The registers are copied one by one from the FPGA model into a local bank.
    std::array<uint16_t, 256> bank{};
    for (size_t i = 0; i < bank.size(); ++i)
        bank[i] = getFpga().getControlRegister(uint8_t(i));
    // the stream follows the sizes, pixel codes, run-length layout and test pattern programmed
    engine->reconfigure(configFromRegisters(base, kind, bank));
    engine->onControlWrite(bank.data(), bank.size());
}

} // namespace sim
