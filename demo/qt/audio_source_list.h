// The list of the audio source dialog: every audio capture endpoint the
// library can describe, as "index: name".
#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "device_names.h"

namespace ovix::demo {

using AudioDeviceEntry = DeviceName;

// Every audio capture endpoint whose information can be read, in list order.
std::vector<AudioDeviceEntry> ReadAudioInputDevices();

// A device name as text: UTF-8, or the system's 8-bit code page when the
// bytes are not valid UTF-8.
QString DecodeDeviceName(const std::string& name);

QStringList AudioSourceItems(const std::vector<AudioDeviceEntry>& devices);

}  // namespace ovix::demo
