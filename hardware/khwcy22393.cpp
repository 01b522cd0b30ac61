/*
 * Drives the CY22393 clock synthesiser over an I2C channel by editing a shadow copy of its
 * registers and sending only what changed. Field changes go through updateField, which appends a
 * one-byte chunk only when the shadow byte differs; send then issues one list write. A PLL change
 * stops the outputs it feeds, reloads the PLL and re-enables those outputs. clearConfiguration,
 * run when a channel is set, resets everything, merges back the locked outputs' bits read from the
 * chip and rewrites the configuration.
 */
#include "hardware/khwcy22393.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kutruncate.h"
#include "foundation/transfers/kxioerror.h"

#include <cmath>
#include <utility>

namespace {

// Divider register of outputs A to D.
constexpr uint8_t DIVIDER_REG[4] = {0x08, 0x0A, 0x0C, 0x0D};
// First register of each PLL's Q, P, control triplet.
constexpr uint8_t PLL_BASE[3] = {0x40, 0x11, 0x14};
constexpr const char* OUTPUT_NAME[6] = {"CLKA", "CLKB", "CLKC", "CLKD", "CLKE", "XBUF"};

} // namespace

KhwCY22393::KhwCY22393(uint8_t optionFlag) : m_option(optionFlag)
{
    for (tPll& p : m_plls)
        p.locked = false;
    for (tOutput& o : m_outputs)
        o.locked = false;
    clearConfiguration();
}

void KhwCY22393::setChannel(KhwIoChannelPtr channel)
{
    KhwBaseI2cDevice::setChannel(std::move(channel));
    clearConfiguration();
}

void KhwCY22393::setPllLocked(uint32_t pll, bool locked)
{
    if (pll < m_plls.size())
        m_plls[pll].locked = locked;
}

void KhwCY22393::setOutputLocked(uint32_t output, bool locked)
{
    if (output < m_outputs.size())
        m_outputs[output].locked = locked;
}

void KhwCY22393::updateField(KuMemChunkList& list, uint8_t reg, uint32_t width, uint32_t sourceShift,
                             uint32_t destShift, uint32_t value)
{
    // Moves value's bits sourceShift.. to destShift and keeps the shadow byte's other bits.
    // Example: bits 2-1 of 5 (binary 101) into bits 5-4 give 2 << 4 = 0x20 under mask 0x30.
    const uint32_t mask = (1u << width) - 1;
    const uint8_t updated = static_cast<uint8_t>(
        ((((value & (mask << sourceShift)) >> sourceShift) << destShift) | (m_shadow[reg] & ~(mask << destShift))) &
        0xFF);
    // Unchanged bytes are not sent, so repeating a setting causes no bus traffic.
    if (updated == m_shadow[reg])
        return;
    m_shadow[reg] = updated;
    list.append(KuMemChunk(KuDataBuffer<unsigned char>(1, updated), reg));
}

KuMemChunk KhwCY22393::shadowChunk(uint8_t first, uint32_t count) const
{
    return KuMemChunk(KuDataBuffer<unsigned char>(count, m_shadow.data() + first), first);
}

KhwTransfer KhwCY22393::send(const KuMemChunkList& list)
{
    if (!getChannel() || list.empty())
        return KhwTransfer();
    return getChannel()->write(list);
}

KhwTransfer KhwCY22393::readLockedBits(uint8_t reg, uint8_t mask)
{
    KuDataBuffer<unsigned char> value(1, static_cast<unsigned char>(0));
    KhwTransfer t = getChannel()->read(reg, value);
    try {
        t.checkPending();
        // Only the masked bits, those of locked outputs, come from the chip. After a caught
        // KxIoError they keep the value clearConfiguration put in the shadow.
        m_shadow[reg] = static_cast<uint8_t>(m_shadow[reg] | (value[0] & mask));
    } catch (const KxIoError&) {
        kuLogE << "KhwCY22393::clearConfiguration failed to read locked config" << KuLogStream::endLine;
    }
    return t;
}

KhwTransfer KhwCY22393::clearConfiguration()
{
    const bool connected = getChannel() != nullptr;
    if (connected)
        kuLogI << "KhwCY22393::clearConfiguration disabled all outputs" << KuLogStream::endLine;
    m_shadow.fill(0);
    for (tPll& p : m_plls) {
        p.enabled = false;
        p.target = p.actual = 0.0;
        p.P = p.Q = 0;
    }
    for (uint32_t i = 0; i < m_outputs.size(); ++i) {
        tOutput& o = m_outputs[i];
        o.enabled = false;
        o.source = i == CLKE ? PLL1 : REFERENCE;
        o.inverted = 0;
        o.divider = 1;
        m_lastReported[i] = 0.0;
    }
    m_reference = 0.0;
    m_referenceMode = 0;
    m_referenceOption = 0;

    KhwTransfer result;
    if (connected) {
        uint8_t mask = 0;
        // Each of A to D owns two bits of 0x0E at 2*i: locking CLKB gives mask 0x0C.
        for (uint32_t i = CLKA; i <= CLKD; ++i)
            if (m_outputs[i].locked)
                mask = static_cast<uint8_t>(mask | (3u << (2 * i)));
        if (mask)
            result += readLockedBits(0x0E, mask);
    }
    // The reset value is set before the locked bits of 0x0F are ORed into it, so those bits
    // survive.
    m_shadow[0x0F] = static_cast<uint8_t>(0x50 | (m_option ? 0x08 : 0));
    if (connected) {
        const uint8_t mask = static_cast<uint8_t>((m_outputs[CLKE].locked ? 0x03 : 0) | (m_outputs[XBUF].locked ? 0x04 : 0));
        if (mask)
            result += readLockedBits(0x0F, mask);
        result += writeConfiguration();
    }
    return result;
}

KhwTransfer KhwCY22393::writeConfiguration()
{
    if (!getChannel())
        return KhwTransfer();
    static constexpr uint32_t DIVIDER_BYTES[4] = {2, 2, 1, 1};
    // First: stop every unlocked output and PLL, then load the PLLs.
    KuMemChunkList stop;
    for (uint32_t i = CLKA; i <= CLKD; ++i)
        if (!m_outputs[i].locked)
            stop.append(KuMemChunk(KuDataBuffer<unsigned char>(DIVIDER_BYTES[i], static_cast<unsigned char>(0)),
                                   DIVIDER_REG[i]));
    if (!m_outputs[CLKE].locked || !m_outputs[XBUF].locked) {
        uint8_t v = m_shadow[0x0F];
        if (!m_outputs[CLKE].locked)
            v &= static_cast<uint8_t>(~0x03);
        if (!m_outputs[XBUF].locked)
            v &= static_cast<uint8_t>(~0x04);
        stop.append(KuMemChunk(KuDataBuffer<unsigned char>(1, v), 0x0F));
    }
    stop.normalize(0, true);
    // Bit 6 of each control register (base+2) is the enable bit set by encodePll. Clearing it in
    // all eight PLL1 copies (0x42, 0x45 .. 0x57) disables each unlocked PLL before its values are
    // reloaded.
    for (uint32_t p = PLL1; p <= PLL3; ++p) {
        if (m_plls[p].locked)
            continue;
        const uint32_t copies = p == PLL1 ? 8 : 1;
        for (uint32_t k = 0; k < copies; ++k) {
            const uint8_t reg = static_cast<uint8_t>(PLL_BASE[p] + 2 + 3 * k);
            stop.append(KuMemChunk(KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(m_shadow[reg] & ~0x40)), reg));
        }
    }
    // The PLL1 block is resent only when some byte of 0x40..0x57 is nonzero; the PLL2 and PLL3
    // triplets are always resent from the shadow, which may set their enable bits again.
    if (!m_plls[PLL1].locked) {
        bool any = false;
        for (uint32_t r = 0x40; r < NUM_REGS; ++r)
            any = any || m_shadow[r] != 0;
        if (any)
            stop.append(shadowChunk(0x40, 24));
    }
    if (!m_plls[PLL2].locked)
        stop.append(shadowChunk(0x11, 3));
    if (!m_plls[PLL3].locked)
        stop.append(shadowChunk(0x14, 3));

    // Second: restore the outputs.
    KuMemChunkList restore;
    for (uint32_t i = CLKA; i <= CLKD; ++i)
        if (!m_outputs[i].locked)
            restore.append(shadowChunk(DIVIDER_REG[i], DIVIDER_BYTES[i]));
    // 0x0E and 0x0F go last, from the shadow that holds the locked outputs' bits, after stop, PLL
    // loads and divider restores, all in the one list write.
    restore.append(shadowChunk(0x0E, 2));
    restore.normalize(0, true);
    stop.appendList(restore);
    return send(stop);
}

void KhwCY22393::searchPllDividers(tPll& pll, double reference)
{
    pll.P = pll.Q = 0;
    pll.actual = 0.0;
    // ratio is the P/Q to reach. q starts near 6/ratio, where q*ratio reaches the smallest allowed
    // P of 6, but never below 2.
    const double ratio = pll.target / reference;
    int32_t q = kuTruncI32(6.0 / ratio);
    if (q < 2)
        q = 2;
    double best = 200.0;
    // Keeping q up to 257 fits Q-2 into one byte, and P of 6..2053 fits P/2-3 into 10 bits for
    // encodePll. For each q, the two integers around q*ratio are tried. The search stops at an
    // exact match, or once the upper candidate exceeds 2053.
    for (; best != 0.0 && q <= 257; ++q) {
        const int32_t low = kuTruncI32(q * ratio);
        const int32_t high = kuTruncI32(q * ratio + 1.0);
        // Example: reference 10 MHz, target 300 MHz: ratio 30, q starts at 2, low = 60 matches
        // exactly, so P = 60, Q = 2 and actual = 300 MHz.
        if (low >= 6 && low <= 2053 && std::fabs(double(low) / q - ratio) < best) {
            best = std::fabs(double(low) / q - ratio);
            pll.P = static_cast<uint16_t>(low);
            pll.Q = static_cast<uint16_t>(q);
        }
        if (high >= 6) {
            if (high > 2053)
                break;
            if (std::fabs(double(high) / q - ratio) < best) {
                best = std::fabs(double(high) / q - ratio);
                pll.P = static_cast<uint16_t>(high);
                pll.Q = static_cast<uint16_t>(q);
            }
        }
    }
    if (pll.Q)
        pll.actual = reference * pll.P / pll.Q;
}

KhwCY22393::ClockSetting KhwCY22393::findClockSetting(double target) const
{
    ClockSetting setting;
    if (!(target > 0.0) || !(m_reference > 0.0))
        return setting;
    // Dividers from minDiv to maxDiv put divider*target within 200-400 MHz. maxDiv is capped at
    // 127, the largest value of the 7-bit divider field.
    int32_t maxDiv = kuTruncI32(4e8 / target);
    if (maxDiv > 127)
        maxDiv = 127;
    const int32_t minDiv = 1 + kuTruncI32(2e8 / target);
    if (maxDiv < 1)
        return setting; // above 400 MHz: a divider of 0 is never a candidate
    // Example: target 25 MHz tries 16 down to 9. Target 1 MHz gives maxDiv 127 and minDiv 201, so
    // 127 alone is tried, at 127 MHz.
    const int32_t low = maxDiv < minDiv ? maxDiv : minDiv;
    setting.vcoFrequency = maxDiv * target;
    setting.divider = static_cast<uint8_t>(maxDiv);
    double best = target;
    for (int32_t divider = maxDiv; divider >= low && best != 0.0; --divider) {
        tPll pll;
        pll.target = divider * target;
        searchPllDividers(pll, m_reference);
        const double error = std::fabs(pll.actual / divider - target);
        if (error < best) {
            best = error;
            setting.vcoFrequency = pll.actual;
            setting.divider = static_cast<uint8_t>(divider);
        }
    }
    return setting;
}

void KhwCY22393::encodePll(uint32_t pll)
{
    const tPll& p = m_plls[pll];
    // Q is stored as Q-2 and P as P/2-3 with its low bit separate. Example: P = 60, Q = 2 give 0,
    // 27 and bit 2 clear. A zero P or Q encodes as 0.
    const uint32_t qReg = p.Q ? p.Q - 2u : 0u;
    const uint32_t pb = p.P ? (p.P >> 1) - 3u : 0u;
    const uint32_t po = p.P ? (p.P & 1u) : 0u;
    // P picks the value: below 232 gives 0, up to 626 gives 1, up to 834 gives 2, up to 1043 gives
    // 3, else 4. It goes to bits 5-3, beside enable bit 6 and pb's bits 9-8 in bits 1-0.
    const uint32_t pump = p.P < 232 ? 0 : p.P < 627 ? 1 : p.P <= 834 ? 2 : p.P < 1044 ? 3 : 4;
    const uint8_t base = PLL_BASE[pll];
    m_shadow[base] = static_cast<uint8_t>(qReg & 0xFF);
    m_shadow[base + 1] = static_cast<uint8_t>(pb & 0xFF);
    m_shadow[base + 2] = static_cast<uint8_t>((pump << 3) | (po << 2) | (p.enabled ? 0x40 : 0) | (pb >> 8));
}

KhwTransfer KhwCY22393::setPllFrequency(uint32_t pll, double frequency)
{
    KhwTransfer result;
    if (pll == REFERENCE) {
        m_reference = frequency;
        uint32_t value = 3;
        // In mode 0, register 0x17 gets a band: up to 25 MHz 0, up to 50 MHz 1, up to 90 MHz 2,
        // above that 3.
        if (m_referenceMode == 0)
            value = frequency <= 25e6 ? 0 : frequency <= 50e6 ? 1 : frequency <= 90e6 ? 2 : 3;
        else if (m_referenceMode == 1)
            value = uint32_t(m_referenceOption) << 2;
        KuMemChunkList list;
        updateField(list, 0x17, 8, 0, 0, value);
        result += send(list);
        for (uint32_t p = PLL1; p <= PLL3; ++p)
            if (!m_plls[p].locked)
                result += setPllFrequency(p, m_plls[p].target);
        return result;
    }
    if (pll > PLL3 || m_plls[pll].locked)
        return result;
    tPll updated = m_plls[pll];
    updated.target = frequency;
    updated.enabled = false;
    // Without a positive frequency and reference the copy keeps the current P and Q, so the check
    // below returns without writing.
    if (frequency > 0.0 && m_reference > 0.0)
        searchPllDividers(updated, m_reference);
    if (updated.P == m_plls[pll].P && updated.Q == m_plls[pll].Q)
        return result;

    KuMemChunkList list;
    // Outputs fed by this PLL are stopped by zeroing their divider fields; their enabled flags
    // stay, so they can be restored afterwards.
    for (uint32_t o = CLKA; o <= CLKE; ++o)
        if (!m_outputs[o].locked && m_outputs[o].source == pll)
            updateDividerField(list, o, 0);
    const uint32_t copies = pll == PLL1 ? 8 : 1;
    for (uint32_t k = 0; k < copies; ++k)
        updateField(list, static_cast<uint8_t>(PLL_BASE[pll] + 2 + 3 * k), 1, 0, 6, 0);
    updated.enabled = updated.actual > 0.0;
    m_plls[pll] = updated;
    encodePll(pll);
    if (pll == PLL1) {
        for (uint32_t k = 1; k < 8; ++k)
            for (uint32_t j = 0; j < 3; ++j)
                m_shadow[0x40 + 3 * k + j] = m_shadow[0x40 + j];
        list.append(shadowChunk(0x40, 24));
    } else {
        list.append(shadowChunk(PLL_BASE[pll], 3));
    }
    result += send(list);
    // setOutputEnable writes each output's stored divider back, running it at the new frequency;
    // XBUF is not among these outputs.
    if (updated.enabled)
        for (uint32_t o = CLKA; o <= CLKE; ++o)
            if (m_outputs[o].source == pll && m_outputs[o].enabled && !m_outputs[o].locked)
                result += setOutputEnable(o, true);
    return result;
}

uint32_t KhwCY22393::dividerField(uint32_t output) const
{
    if (output <= CLKD)
        return m_shadow[DIVIDER_REG[output]] & 0x7F;
    return m_shadow[0x0F] & 0x03;
}

void KhwCY22393::updateDividerField(KuMemChunkList& list, uint32_t output, uint32_t value)
{
    if (output <= CLKD)
        updateField(list, DIVIDER_REG[output], 7, 0, 0, value);
    else if (output == CLKE)
        updateField(list, 0x0F, 2, 0, 0, value);
}

KhwTransfer KhwCY22393::setOutputSource(uint32_t source, uint32_t output, uint32_t inverted)
{
    if (output >= m_outputs.size() || m_outputs[output].locked)
        return KhwTransfer();
    m_outputs[output].source = source;
    m_outputs[output].inverted = inverted;
    // The source is recorded for every output, but only A to D have source bits in the registers.
    if (output > CLKD)
        return KhwTransfer();
    // The 3-bit code is 0 for the reference and 2+2p for PLL p, plus 1 when inverted. Bit 0 goes
    // to bit 7 of the divider register, bits 2-1 to the output's pair in 0x0E. Example: CLKC from
    // PLL2 inverted is 5, setting bit 7 of 0x0C and 2 in bits 5-4 of 0x0E.
    uint32_t code = source <= PLL3 ? 2 + 2 * source : 0;
    if (inverted == 1 && source <= PLL3)
        code += 1;
    KuMemChunkList list;
    updateField(list, DIVIDER_REG[output], 1, 0, 7, code);
    updateField(list, 0x0E, 2, 1, 2 * output, code);
    return send(list);
}

KhwTransfer KhwCY22393::setOutputDivider(uint32_t output, uint8_t divider)
{
    if (output >= m_outputs.size() || m_outputs[output].locked)
        return KhwTransfer();
    KuMemChunkList list;
    // A stopped output's divider field stays 0, so the new divider is only stored and takes effect
    // at the next enable; XBUF's is always only stored.
    if (output <= CLKE && dividerField(output) != 0)
        updateDividerField(list, output, divider);
    m_outputs[output].divider = divider;
    return send(list);
}

double KhwCY22393::sourceFrequency(uint32_t source) const
{
    return source == REFERENCE ? m_reference : source <= PLL3 ? m_plls[source].actual : 0.0;
}

KhwTransfer KhwCY22393::setOutputEnable(uint32_t output, bool enable)
{
    if (output >= m_outputs.size() || m_outputs[output].locked)
        return KhwTransfer();
    tOutput& o = m_outputs[output];
    const bool wasEnabled = o.enabled;
    o.enabled = enable;
    const uint32_t value = enable ? o.divider : 0;
    if (enable && o.divider) {
        const double frequency = sourceFrequency(o.source) / o.divider;
        if (!wasEnabled || frequency != m_lastReported[output]) {
            kuLogI << "KhwCY22393:setOutputEnable output " << OUTPUT_NAME[output] << " enabled: " << frequency * 1e-6
                   << "MHz" << KuLogStream::endLine;
            m_lastReported[output] = frequency;
        }
    }
    KuMemChunkList list;
    if (output == XBUF)
        updateField(list, 0x0F, 1, 0, 2, value);
    else
        updateDividerField(list, output, value);
    return send(list);
}

KhwTransfer KhwCY22393::setOutputMode(uint32_t output, uint8_t value)
{
    // Shift of each output's two-bit mode field in 0x10; A and B share bits 1-0, D and E share
    // bits 5-4.
    static constexpr uint32_t SHIFT[6] = {0, 0, 2, 4, 4, 6};
    if (output >= m_outputs.size() || m_outputs[output].locked)
        return KhwTransfer();
    KuMemChunkList list;
    updateField(list, 0x10, 2, 0, SHIFT[output], value);
    return send(list);
}

KhwTransfer KhwCY22393::setOutputClock(const ClockSetting& setting, uint32_t pll, uint32_t output)
{
    if (output >= m_outputs.size())
        return KhwTransfer();
    const bool wasEnabled = m_outputs[output].enabled;
    // Stopping first zeros the divider field, so setOutputDivider only stores the new divider. The
    // final call writes it back, if the output was running, after the PLL and source have changed.
    KhwTransfer result = setOutputEnable(output, false);
    result += setOutputDivider(output, setting.divider);
    result += setPllFrequency(pll, setting.vcoFrequency);
    result += setOutputSource(pll, output, 0);
    result += setOutputEnable(output, wasEnabled);
    return result;
}

double KhwCY22393::getOutputFrequency(uint32_t output) const
{
    if (output >= m_outputs.size() || m_outputs[output].divider == 0)
        return 0.0;
    return sourceFrequency(m_outputs[output].source) / m_outputs[output].divider;
}

bool KhwCY22393::isOutputEnabled(uint32_t output) const
{
    return output < m_outputs.size() && m_outputs[output].enabled;
}
