// The [Sending] section of KavarConfig.ini (TSendingSetting), for the settings file's
// reading and writing in SmsSettings.cpp. Internal to the shared library.
#pragma once

#include "platform/profile/profile.h"
#include "shared/uSmsUtils.h"

namespace kavar {

// Reads the section. A value that is not a whole number gets the key's default, one out of
// range is brought into it; either way with one log line naming the key.
TSendingSetting ReadSendingSetting(const profile::IniFile& ini);
// Writes the keys the file has already, and those whose value is not the default: a file
// that never had the section does not get one for default values.
void WriteSendingSetting(profile::IniFile& ini, const TSendingSetting& setting);

}  // namespace kavar
