#include "hardware/khwmax538x.h"

#include "hardware/khwi2cdaccommand.h"

KhwTransfer KhwMAX538x::powerDown(KhwDacPort /*port*/)
{
    if (!getChannel())
        return KhwTransfer();
    // The byte read is of no interest; the read itself powers the output down.
    return getChannel()->read(0, m_readBack);
}

KhwTransfer KhwMAX538x::writePort(KhwDacPort /*port*/)
{
    if (!getChannel())
        return KhwTransfer();
    return getChannel()->write(0, khwDacCommand({static_cast<unsigned char>(getCode(KhwDacPort(0)) & 0xFF)}));
}
