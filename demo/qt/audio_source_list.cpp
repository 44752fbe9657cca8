#include "audio_source_list.h"

#include <QStringDecoder>

#include "ovixcapture.h"

namespace ovix::demo {

std::vector<AudioDeviceEntry> ReadAudioInputDevices() {
  std::vector<AudioDeviceEntry> devices;
  const int count = OVIX_GetAudioInputDeviceCount();
  for (int i = 0; i < count; ++i) {
    OvixDeviceInfo info{};
    if (OVIX_GetAudioInputDeviceInfo(i, &info) == OVIX_OK) {
      info.name[sizeof(info.name) - 1] = '\0';
      devices.push_back({i, QByteArray(info.name)});
    }
  }
  return devices;
}

QString DecodeDeviceName(const QByteArray& name) {
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString text = utf8.decode(name);
  if (utf8.hasError()) {
    return QString::fromLocal8Bit(name);
  }
  return text;
}

QStringList AudioSourceItems(const std::vector<AudioDeviceEntry>& devices) {
  QStringList items;
  for (const AudioDeviceEntry& device : devices) {
    items.push_back(QStringLiteral("%1: %2").arg(device.index).arg(DecodeDeviceName(device.name)));
  }
  return items;
}

}  // namespace ovix::demo
