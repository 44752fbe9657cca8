/*
 * Reads the audio capture endpoints through the shared device-name reader and turns them into the
 * dialog's "index: name" lines, decoding each name's bytes as UTF-8 with a local 8-bit fallback.
 */
#include "audio_source_list.h"

#include <QByteArray>
#include <QStringDecoder>

#include "ovixcapture.h"

namespace ovix::demo {

std::vector<AudioDeviceEntry> ReadAudioInputDevices() {
  return ReadDeviceNames(OVIX_GetAudioInputDeviceCount, OVIX_GetAudioInputDeviceInfo);
}

QString DecodeDeviceName(const std::string& name) {
  const QByteArray bytes = QByteArray::fromStdString(name);
  // Stateless, so hasError reflects only these bytes and nothing carried over from an earlier
  // call.
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) {
    return QString::fromLocal8Bit(bytes);
  }
  return text;
}

QStringList AudioSourceItems(const std::vector<AudioDeviceEntry>& devices) {
  QStringList items;
  for (const AudioDeviceEntry& device : devices) {
    // An entry with index 2 and name "Mic" becomes "2: Mic".
    items.push_back(QStringLiteral("%1: %2").arg(device.index).arg(DecodeDeviceName(device.name)));
  }
  return items;
}

}  // namespace ovix::demo
