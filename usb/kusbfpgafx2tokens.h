#pragma once
// The command tokens that the FX2 passes between the host's bulk pipes and the FPGA. A token is 16
// bits: either a command {command byte, parameter byte}, the command byte first on the wire, or one
// data word, low byte first. Token streams are KuDataBuffer<KusbFpgaFX2Tokens::tFpgaCommand>,
// sent as their bytes.

#include <cstdint>

struct KusbFpgaFX2Tokens
{
    // One token as its two bytes travel; built and read byte by byte, so the wire order does not
    // depend on the machine.
    struct tFpgaCommand
    {
        uint8_t byte0; // the command, or the data word's low byte
        uint8_t byte1; // the parameter, or the data word's high byte

        static constexpr tFpgaCommand makeCommand(uint8_t command, uint8_t parameter) { return {command, parameter}; }
        static constexpr tFpgaCommand makeWord(uint16_t word) { return {uint8_t(word), uint8_t(word >> 8)}; }
        constexpr uint8_t getCommand() const { return byte0; }
        constexpr uint8_t getParameter() const { return byte1; }
        constexpr uint16_t getWord() const { return uint16_t(byte0 | byte1 << 8); }
    };
};
static_assert(sizeof(KusbFpgaFX2Tokens::tFpgaCommand) == 2, "a token is two bytes on the wire");

// The command set. Control-register addresses are word addresses (byte address / 2); the RAM
// address is a word address held in control registers 2 and 3 (low word first), and every RAM run
// continues where the previous one ended.
struct KusbFpgaCommandTokens
{
    // Parameter: the control-register word address for the next register access.
    static constexpr uint8_t SET_ADDRESS = 0x01;
    // Parameter n: n control registers from the address on are answered on the IN pipe.
    static constexpr uint8_t READ_REGISTERS = 0x82;
    // Parameter n: the n data words that follow go to the control registers from the address on.
    static constexpr uint8_t WRITE_REGISTERS = 0x42;
    // Parameter n (0 means 256): n RAM words are answered on the IN pipe.
    static constexpr uint8_t READ_RAM = 0x83;
    // Parameter n (0 means 256): the n data words that follow go to the RAM.
    static constexpr uint8_t WRITE_RAM = 0x43;

    // The longest RAM run of one token, in words.
    static constexpr uint32_t kMaxRamRun = 256;
    // Register accesses: the address and the count are one byte each.
    static constexpr uint32_t kRegisterWords = 256;
    static constexpr uint32_t kMaxRegisterRun = 255;
    // The byte address of control registers 2 and 3, which hold the RAM word address.
    static constexpr uint32_t kRamAddressRegister = 4;
};
