// The list of the audio source dialog: every audio capture endpoint the
// library can describe, as "index: name".
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

namespace ovix::demo {

struct AudioDeviceEntry {
  int index = 0;
  QByteArray name;  // as the library reports it, normally UTF-8
};

// Every audio capture endpoint whose information can be read, in list order.
std::vector<AudioDeviceEntry> ReadAudioInputDevices();

// A device name as text: UTF-8, or the system's 8-bit code page when the
// bytes are not valid UTF-8.
QString DecodeDeviceName(const QByteArray& name);

QStringList AudioSourceItems(const std::vector<AudioDeviceEntry>& devices);

}  // namespace ovix::demo
