// Where libxml2's errors during the channel document's parse go: the structured error
// collector that the XML signer installs too.
#pragma once

#include <libxml/xmlerror.h>

// Collects nothing yet; the document formats' collector takes its place.
inline void ChannelErrorHandler(void*, xmlErrorPtr) {}
