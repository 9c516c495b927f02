// SPDX-License-Identifier: GPL-3.0-or-later
// A module with the signing plug-in's version resource and nothing else: what the updater
// finds through the signing plug-in's registration in its tests.
#include "plugin/bridge/version_resource.h"

KV_VERSION_RESOURCE(
    "fixed 2.2.0.0\n"
    "translation 0409 04E4\n"
    "MIMEType=application/ostrelsorvia-plugin\n"
    "ProductName=Kelvane Velloc\n"
    "FileVersion=2.1.0.0\n");
