/*
 * Gives the filter base its destructor and its process and configure, which do nothing.
 */
#include "image/correction/kipimagefilterbase.h"

KipImageFilterBase::~KipImageFilterBase() = default;

void KipImageFilterBase::process(KipImage&) {}

void KipImageFilterBase::configure(uint32_t, uint32_t) {}
