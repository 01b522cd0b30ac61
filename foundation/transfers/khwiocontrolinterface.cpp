/*
 * Defines the defaulted virtual destructor of the abstract control interface.
 */
#include "foundation/transfers/khwiocontrolinterface.h"

KhwIoControlInterface::~KhwIoControlInterface() = default;
