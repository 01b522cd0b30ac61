/*
 * Gives KgrbImage an out-of-line destructor that does no more than the default.
 */
#include "grabber/kgrbimage.h"

KgrbImage::~KgrbImage() = default;
