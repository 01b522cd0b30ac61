/*
 * Defines the interface's virtual destructor out of line, with nothing beyond the defaulted
 * destruction.
 */
#include "foundation/khwiocontrolinterface.h"

KhwIoControlInterface::~KhwIoControlInterface() = default;
