/*
 * Keeps the per-sample tables of a recording and turns them into the moov box of an MP4. The box
 * holds one H.264 track and, when audio is enabled and present, one AAC track. Before each sample
 * is appended, PrepareMp4VideoEntry or PrepareMp4AudioEntry forces its time to rise past the
 * previous one. It also rewrites the previous entry's durations from the gap, so a duration is
 * settled one sample late. In the finished tables, pts and duration are in 100-ns ticks, while
 * trackDuration is what stts receives. Each sample's offset goes to co64 as a chunk of its own.
 */
#include "record/mp4_index.h"

#include <algorithm>
#include <limits>

#include "record/mp4_boxes.h"

namespace ovix {

namespace {

// One AAC frame, 1024 samples, in 100-ns units times the rate.
constexpr int64_t kAacFrameTimesRate = 1024 * kMp4Timescale;

// (duration x rate) rounded half up to whole samples; the product can pass
// 64 bits for absurd durations, so it is formed in 128 bits.
int64_t ToSamples(int64_t duration, int64_t rate) {
  // Adding half the timescale before dividing rounds half up. For example, 213333 ticks at 48000
  // Hz gives 10244984000 / 10000000, which is 1024 samples.
  const __int128 v = (static_cast<__int128>(duration) * rate + kMp4Timescale / 2) /
                     kMp4Timescale;
  return static_cast<int64_t>(v);
}

void Matrix(BoxBuilder& b) {
  // The identity matrix in 16.16 fixed point, with 0x40000000 as 1.0 in the last column.
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) b.U32(v);
}

void TrackHeader(BoxBuilder& b, uint32_t trackId, int64_t duration, uint32_t volume, int32_t width,
                 int32_t height) {
  const size_t box = b.BeginFull("tkhd", 1, 0x000007);  // enabled, in movie, in preview
  b.U64(0);  // creation
  b.U64(0);  // modification
  b.U32(trackId);
  b.U32(0);
  b.U64(static_cast<uint64_t>(duration));
  b.Zeros(8);
  b.U16(0);  // layer
  b.U16(0);  // alternate group
  b.U16(volume);
  b.U16(0);
  Matrix(b);
  // Width and height are written as 16.16 fixed point.
  b.U32(static_cast<uint32_t>(width) << 16);
  b.U32(static_cast<uint32_t>(height) << 16);
  b.End(box);
}

void MediaHeader(BoxBuilder& b, uint32_t timescale, uint64_t duration) {
  const size_t box = b.BeginFull("mdhd", 1, 0);
  b.U64(0);
  b.U64(0);
  b.U32(timescale);
  b.U64(duration);
  b.U16(0x55C4);  // "und"
  b.U16(0);
  b.End(box);
}

void Handler(BoxBuilder& b, const char (&type)[5], const char (&name)[13]) {
  const size_t box = b.BeginFull("hdlr", 0, 0);
  b.U32(0);
  b.FourCc(type);
  b.Zeros(12);
  b.Bytes({reinterpret_cast<const uint8_t*>(name), sizeof(name)});  // with its NUL
  b.End(box);
}

void DataInformation(BoxBuilder& b) {
  const size_t dinf = b.Begin("dinf");
  const size_t dref = b.BeginFull("dref", 0, 0);
  b.U32(1);
  b.End(b.BeginFull("url ", 0, 0x000001));  // media in this file
  b.End(dref);
  b.End(dinf);
}

void TimeToSample(BoxBuilder& b, const std::vector<Mp4SampleEntry>& samples) {
  const size_t box = b.BeginFull("stts", 0, 0);
  // The entry count is written as 0 and patched once the runs are counted.
  const size_t countAt = b.Size();
  b.U32(0);
  uint32_t entries = 0;
  for (size_t i = 0; i < samples.size();) {
    // Runs of equal deltas become one entry, and a zero trackDuration is written as 1. For
    // example, deltas 333333, 333333, 333334 give the entries (2, 333333) and (1, 333334).
    const uint32_t delta = std::max<uint32_t>(samples[i].trackDuration, 1);
    size_t j = i + 1;
    while (j < samples.size() && std::max<uint32_t>(samples[j].trackDuration, 1) == delta) ++j;
    b.U32(static_cast<uint32_t>(j - i));
    b.U32(delta);
    ++entries;
    i = j;
  }
  b.PatchU32(countAt, entries);
  b.End(box);
}

void SyncSamples(BoxBuilder& b, const std::vector<Mp4SampleEntry>& samples) {
  const size_t box = b.BeginFull("stss", 0, 0);
  const size_t countAt = b.Size();
  b.U32(0);
  uint32_t entries = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!samples[i].key) continue;
    // stss numbers samples from 1.
    b.U32(static_cast<uint32_t>(i + 1));
    ++entries;
  }
  b.PatchU32(countAt, entries);
  b.End(box);
}

// Every sample is a chunk of its own.
void SampleToChunk(BoxBuilder& b) {
  const size_t box = b.BeginFull("stsc", 0, 0);
  for (uint32_t v : {1u, 1u, 1u, 1u}) b.U32(v);  // entry count; first chunk, samples, description
  b.End(box);
}

void SampleSizesAndOffsets(BoxBuilder& b, const std::vector<Mp4SampleEntry>& samples) {
  const uint32_t count = static_cast<uint32_t>(samples.size());
  const size_t stsz = b.BeginFull("stsz", 0, 0);
  b.U32(0);  // sizes vary
  b.U32(count);
  // Append leaves these bytes uninitialised; the loop fills every 4-byte slot.
  uint8_t* p = b.Append(samples.size() * 4);
  for (const Mp4SampleEntry& s : samples) {
    StoreBe32(p, s.size);
    p += 4;
  }
  b.End(stsz);

  const size_t co64 = b.BeginFull("co64", 0, 0);
  b.U32(count);
  p = b.Append(samples.size() * 8);
  for (const Mp4SampleEntry& s : samples) {
    StoreBe64(p, static_cast<uint64_t>(s.offset));
    p += 8;
  }
  b.End(co64);
}

}  // namespace

void PrepareMp4VideoEntry(std::vector<Mp4SampleEntry>& table, Mp4SampleEntry& entry, int64_t frameDuration) {
  entry.duration = frameDuration;
  entry.trackDuration = static_cast<uint32_t>(frameDuration);
  if (table.empty()) return;
  // Decoding order is presentation order here, so times must rise; a
  // repeated or earlier time is placed one frame after its predecessor.
  Mp4SampleEntry& prev = table.back();
  // For example, with prev pts 1000 and frameDuration 333333, a new pts of 900 becomes 334333, and
  // prev.duration becomes 333333.
  if (entry.pts <= prev.pts) entry.pts = prev.pts + frameDuration;
  int64_t d = entry.pts - prev.pts;
  if (d <= 0) d = frameDuration;
  prev.duration = d;
  // Video stts deltas are in 100-ns ticks, the same as the video mdhd timescale.
  prev.trackDuration = static_cast<uint32_t>(d);
}

void PrepareMp4AudioEntry(std::vector<Mp4SampleEntry>& table, Mp4SampleEntry& entry, int64_t sampleRate) {
  const int64_t rate = sampleRate > 0 ? sampleRate : kMp4DefaultSampleRate;
  // A missing duration becomes one AAC frame: 1024 × kMp4Timescale / rate, which is 213333 at
  // 48000 Hz after integer division.
  if (entry.duration <= 0) entry.duration = kAacFrameTimesRate / rate;
  const int64_t samples = ToSamples(entry.duration, rate);
  // A duration too short to round to one sample still counts as 1024 samples in stts.
  entry.trackDuration = samples == 0 ? 1024 : static_cast<uint32_t>(samples);
  if (table.empty()) return;
  Mp4SampleEntry& prev = table.back();
  // A repeated or earlier time is moved on by the previous entry's duration, which keeps pts
  // strictly rising.
  if (entry.pts <= prev.pts) entry.pts = prev.pts + prev.duration;
  const int64_t d = entry.pts - prev.pts;
  if (d > 0) {
    prev.duration = d;
    const int64_t prevSamples = ToSamples(d, rate);
    // The previous sample count changes only when the gap rounds to at least one sample. A shorter
    // gap keeps the count it had.
    if (prevSamples != 0) prev.trackDuration = static_cast<uint32_t>(prevSamples);
  }
}

void AppendMp4Entry(std::vector<Mp4SampleEntry>& table, const Mp4SampleEntry& entry) {
  if (table.size() == table.capacity()) {
    // Capacity grows by a quarter, and by at least 256 entries: for example, from 1024 to 1280.
    table.reserve(table.capacity() + std::max<size_t>(table.capacity() / 4, 256));
  }
  table.push_back(entry);
}

std::vector<uint8_t> BuildMp4Moov(const Mp4MovieParams& params, const std::vector<Mp4SampleEntry>& video,
                                  const std::vector<Mp4SampleEntry>& audio) {
  if (video.empty()) return {};
  const Mp4SampleEntry& lastVideo = video.back();
  // The last sample has no successor to settle its duration, so a missing one falls back to the
  // frame duration.
  const int64_t videoEnd = lastVideo.pts + (lastVideo.duration > 0 ? lastVideo.duration : params.frameDuration);
  int64_t audioEnd = 0;
  if (!audio.empty()) {
    const int64_t rate = params.sampleRate > 0 ? params.sampleRate : kMp4DefaultSampleRate;
    const Mp4SampleEntry& last = audio.back();
    // audioEnd is computed whenever audio entries exist, and it enters the movie duration below
    // even when audioEnabled is false.
    audioEnd = last.pts + (last.duration > 0 ? last.duration : kAacFrameTimesRate / rate);
  }
  const bool withAudio = params.audioEnabled && !audio.empty();

  BoxBuilder b;
  // Per sample, video tables take at most stts 8, stss 4, stsz 4 and co64 8 bytes; audio needs no
  // stss.
  b.Reserve(1024 + params.avcC.size() + params.audioSpecificConfig.size() + video.size() * 24 +
            (withAudio ? audio.size() * 20 : 0));
  const size_t moov = b.Begin("moov");

  const size_t mvhd = b.BeginFull("mvhd", 1, 0);
  b.U64(0);
  b.U64(0);
  b.U32(static_cast<uint32_t>(kMp4Timescale));
  b.U64(static_cast<uint64_t>(std::max(videoEnd, audioEnd)));
  b.U32(0x00010000);  // rate 1.0
  b.U16(0x0100);      // volume 1.0
  b.Zeros(10);
  Matrix(b);
  b.Zeros(24);
  b.U32(withAudio ? 3 : 2);  // next track ID
  b.End(mvhd);

  {
    const size_t trak = b.Begin("trak");
    // Video is track 1, with volume 0.
    TrackHeader(b, 1, videoEnd, 0, params.width, params.height);
    const size_t mdia = b.Begin("mdia");
    MediaHeader(b, static_cast<uint32_t>(kMp4Timescale), static_cast<uint64_t>(videoEnd));
    Handler(b, "vide", "VideoHandler");
    const size_t minf = b.Begin("minf");
    const size_t vmhd = b.BeginFull("vmhd", 0, 0x000001);
    b.U16(0);  // graphics mode
    b.Zeros(6);  // opcolor
    b.End(vmhd);
    DataInformation(b);
    const size_t stbl = b.Begin("stbl");
    const size_t stsd = b.BeginFull("stsd", 0, 0);
    b.U32(1);
    const size_t avc1 = b.Begin("avc1");
    b.Zeros(6);
    b.U16(1);  // data reference index
    b.Zeros(16);
    b.U16(static_cast<uint32_t>(params.width));
    b.U16(static_cast<uint32_t>(params.height));
    b.U32(0x00480000);  // 72 dpi
    b.U32(0x00480000);
    b.U32(0);
    b.U16(1);  // frame count
    b.Zeros(32);  // compressor name
    // Depth 0x0018 and pre_defined -1 close the visual sample entry before avcC.
    b.U16(0x0018);
    b.U16(0xFFFF);
    const size_t avcC = b.Begin("avcC");
    b.Bytes(params.avcC);
    b.End(avcC);
    b.End(avc1);
    b.End(stsd);
    // The sample tables are written in the order stts, stss, stsc, then stsz and co64.
    TimeToSample(b, video);
    SyncSamples(b, video);
    SampleToChunk(b);
    SampleSizesAndOffsets(b, video);
    b.End(stbl);
    b.End(minf);
    b.End(mdia);
    b.End(trak);
  }

  if (withAudio) {
    // The audio mdhd uses the sample rate as its timescale, so its duration is the sum of sample
    // counts, while tkhd gets audioEnd in 100-ns ticks.
    uint64_t audioSamplesTotal = 0;
    for (const Mp4SampleEntry& s : audio) audioSamplesTotal += s.trackDuration;
    const size_t trak = b.Begin("trak");
    TrackHeader(b, 2, audioEnd, 0x0100, 0, 0);
    const size_t mdia = b.Begin("mdia");
    MediaHeader(b, static_cast<uint32_t>(params.sampleRate), audioSamplesTotal);
    Handler(b, "soun", "SoundHandler");
    const size_t minf = b.Begin("minf");
    const size_t smhd = b.BeginFull("smhd", 0, 0);
    b.U16(0);  // balance
    b.U16(0);
    b.End(smhd);
    DataInformation(b);
    const size_t stbl = b.Begin("stbl");
    const size_t stsd = b.BeginFull("stsd", 0, 0);
    b.U32(1);
    const size_t mp4a = b.Begin("mp4a");
    b.Zeros(6);
    b.U16(1);  // data reference index
    b.Zeros(8);
    b.U16(static_cast<uint32_t>(params.channels));
    b.U16(16);  // sample size
    b.U16(0);
    b.U16(0);
    // Only the integer part of the rate is written, high byte then low byte, followed by a zero
    // fraction.
    b.U8(static_cast<uint32_t>(params.sampleRate) >> 8);  // rate as 16.16
    b.U8(static_cast<uint32_t>(params.sampleRate) & 0xFF);
    b.U16(0);

    const size_t esds = b.BeginFull("esds", 0, 0);
    const size_t ascLength = params.audioSpecificConfig.size();
    // The DecoderConfigDescriptor body is 13 fixed bytes plus the tagged AudioSpecificConfig. A
    // 2-byte config gives 13 + 1 + 1 + 2 = 17, and the ES body is then 3 + 1 + 1 + 17 + 3 = 25.
    const size_t decoderConfigLength = 13 + 1 + DescriptorLengthSize(ascLength) + ascLength;
    const size_t esLength = 3 + 1 + DescriptorLengthSize(decoderConfigLength) + decoderConfigLength + 3;
    b.DescriptorHeader(0x03, esLength);  // ES descriptor
    b.U16(0x0002);                       // ES ID
    b.U8(0x00);
    b.DescriptorHeader(0x04, decoderConfigLength);
    b.U8(0x40);  // MPEG-4 audio
    b.U8(0x15);  // audio stream
    b.U24(0);    // buffer size
    b.U32(static_cast<uint32_t>(params.bitrate));
    b.U32(static_cast<uint32_t>(params.bitrate));
    b.DescriptorHeader(0x05, ascLength);
    b.Bytes(params.audioSpecificConfig);
    b.DescriptorHeader(0x06, 1);  // SL config: predefined MP4
    b.U8(0x02);
    b.End(esds);

    b.End(mp4a);
    b.End(stsd);
    // No stss for audio: without a sync sample table, every sample counts as a sync sample.
    TimeToSample(b, audio);
    SampleToChunk(b);
    SampleSizesAndOffsets(b, audio);
    b.End(stbl);
    b.End(minf);
    b.End(mdia);
    b.End(trak);
  }

  b.End(moov);
  // Boxes other than mdat have 32-bit sizes.
  if (b.Size() > std::numeric_limits<uint32_t>::max()) return {};
  return b.Release();
}

}  // namespace ovix
